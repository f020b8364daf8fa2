// Files and directories (POSIX): path texts, whole-file reads and atomic
// replacement, directories and their walk, advisory locks, open files and
// owned descriptors, and the one conversion of an operating-system error
// number into a base::Error. The rest of the tree reaches the file system
// through here.
// Its parts, by what they hold: base/fs/files.h (plain files, descriptors,
// paths and errors), held_file.h (the save of a file against other
// writers), removal.h (removing a folder and all in it) and dir.h
// (directories, directory handles and locks).
#pragma once

#include "base/fs/dir.h"
#include "base/fs/files.h"
#include "base/fs/held_file.h"
#include "base/fs/removal.h"
