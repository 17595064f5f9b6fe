#!/bin/sh
# A GIT_SSH_COMMAND for tests and the demo: git's ssh transport served from
# bare repositories under $ONEBOX_GIT_ROOT, as git's own test suite does. The
# host in the URL (git.onebox.test) is never resolved; the path below it names
# the repository, so ssh://git@git.onebox.test/team/r.git is
# $ONEBOX_GIT_ROOT/team/r.git.
#
#   GIT_SSH_COMMAND=scripts/git-ssh-local.sh ONEBOX_GIT_ROOT=/srv/git git clone ...
set -eu
root=${ONEBOX_GIT_ROOT:?ONEBOX_GIT_ROOT names the folder of bare repositories}

# git passes the remote command last (after any ssh options and the host).
for command; do :; done
case ${command:-} in
  "git-upload-pack '"*"'") program=git-upload-pack ;;
  "git-receive-pack '"*"'") program=git-receive-pack ;;
  *)
    # git probes an unknown ssh program with -G: not OpenSSH, say nothing.
    exit 1 ;;
esac
path=${command#"$program '"}
path=${path%"'"}
path=${path#/}
case /$path/ in
  *"'"* | */../* | //)
    echo "git-ssh-local.sh: refused repository path '$path'" >&2
    exit 1 ;;
esac
exec "$program" "$root/$path"
