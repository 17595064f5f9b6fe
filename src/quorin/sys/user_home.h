#pragma once

// Writes below a folder another user owns, made by a process running as
// root. That user may plant symbolic links (or hard links) anywhere in
// their folder, so nothing here goes by path: every component is opened
// from its parent's descriptor with O_NOFOLLOW, files are created fresh
// and renamed into place, and owners and modes are set on descriptors.
// A link where a folder or file of ours belongs is an error naming it.

#include <sys/types.h>

#include <string>

#include "quorin/util/error.h"

namespace quorin::sys {

class UserHome {
 public:
  UserHome() = default;
  UserHome(UserHome&& other) noexcept;
  UserHome& operator=(UserHome&& other) noexcept;
  UserHome(const UserHome&) = delete;
  UserHome& operator=(const UserHome&) = delete;
  ~UserHome();

  // Opens the folder `path`, which must be a real folder (a link there is
  // refused); what is written below it goes to `uid`:`gid`.
  static Result<UserHome> Open(const std::string& path, uid_t uid, gid_t gid);

  // Makes sure the folders of `relative` ("a/b") exist below the home,
  // each owned by the user with `mode`; existing ones are given them.
  Error MakeDirs(const std::string& relative, mode_t mode);
  // Replaces the file `relative` with `data`, owned by the user with
  // `mode`: a fresh file renamed over the old name, so a link or another
  // file's hard link there is replaced, never written through. Its folder
  // must exist.
  Error WriteFile(const std::string& relative, const std::string& data,
                  mode_t mode);
  // The content of the regular file `relative`; a link is an error.
  Result<std::string> ReadFile(const std::string& relative) const;
  // Whether a regular file `relative` exists (links do not count).
  bool HasFile(const std::string& relative) const;

  const std::string& path() const { return path_; }

 private:
  // The folder holding `relative`'s last component, opened; -1 and `error`
  // set on failure. `leaf` receives the last component.
  int OpenParent(const std::string& relative, std::string* leaf,
                 Error* error) const;

  int fd_ = -1;
  std::string path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace quorin::sys
