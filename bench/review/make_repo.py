#!/usr/bin/env python3
"""Writes a git repository whose last commit changes 2,000 files: edits,
additions, deletions, renames (some edited), copies of edited sources,
200 binaries (edited, renamed whole, added) and a few large text files.

Usage: make_repo.py DIR
"""
import os
import random
import subprocess
import sys

rng = random.Random(7)
root = sys.argv[1]
env = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="b@x.test",
           GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="b@x.test",
           GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")


def git(*args):
    subprocess.run(["git", "-C", root, *args], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def move(src, dst):
    os.makedirs(os.path.dirname(os.path.join(root, dst)), exist_ok=True)
    os.rename(os.path.join(root, src), os.path.join(root, dst))


def text(lines, tag):
    return "".join(f"{tag} line {i} {rng.random():.6f}\n"
                   for i in range(lines)).encode()


def binary(size):
    return b"\x00" + bytes(rng.getrandbits(8) for _ in range(size))


os.makedirs(root, exist_ok=True)
git("init", "-q", "-b", "main")

texts = {f"src/m{i // 100}/f{i}.txt": text(40, f"f{i}") for i in range(1700)}
bins = {f"assets/b{i}.bin": binary(4096) for i in range(150)}
large = {f"big/large{i}.txt": text(20000, f"l{i}") for i in range(4)}
for files in (texts, bins, large):
    for rel, data in files.items():
        write(rel, data)
git("add", "-A")
git("commit", "-q", "-m", "base")

names = sorted(texts)
edited, renamed, renamed_edited, copied_src, deleted = (
    names[0:900], names[900:1150], names[1150:1250], names[1250:1350],
    names[1350:1450])
edited += names[1450:1550]
for rel in edited:
    data = texts[rel].split(b"\n")
    data[rng.randrange(len(data) - 1)] = b"edited"
    write(rel, b"\n".join(data))
for rel in renamed:
    move(rel, rel.replace("src/", "moved/"))
for rel in renamed_edited:
    move(rel, rel.replace("src/", "moved/"))
    write(rel.replace("src/", "moved/"), texts[rel] + b"appended\n")
for rel in copied_src:  # copies are found among edited files
    write(rel.replace("src/", "copies/"), texts[rel])
    write(rel, texts[rel] + b"source edited\n")
for rel in deleted:
    os.remove(os.path.join(root, rel))
for i in range(150):
    write(f"new/n{i}.txt", text(30, f"n{i}"))
bin_names = sorted(bins)
for rel in bin_names[:100]:
    write(rel, binary(4096))
for rel in bin_names[100:150]:
    move(rel, rel.replace("assets/", "moved_assets/"))
for i in range(50):
    write(f"new_assets/a{i}.bin", binary(2048))
for rel, data in large.items():
    lines = data.split(b"\n")
    for k in range(0, len(lines) - 1, 997):
        lines[k] = b"large edit"
    write(rel, b"\n".join(lines))
git("add", "-A")
git("commit", "-q", "-m", "change")
# Packed, as a clone or any repository git has maintained is: loose objects
# would make every read a file of its own and time the file system instead.
git("gc", "-q")
