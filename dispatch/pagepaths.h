#pragma once

#include <QJsonObject>
#include <QString>

// Page texts that name files or sources. A page chooses them, so they are
// judged before any other check looks at them: every later check (QFileInfo
// and the like) and the system call that follows must see the same name.
namespace pagepaths {

// Whether a page text names the same file for every reader: no NUL (the
// system would stop there, after the checks judged the whole text) and
// unchanged through the file system's encoding and back (on Windows, whose
// names are UTF-16: no lone surrogate).
bool isFaithful(const QString& strText);

// Members that name a file, a folder or a source, wherever they stand in a
// request: those whose name ends in "path", "url", "file", "filename",
// "dir", "directory" or "folder" (any case). Their texts, and the texts in
// arrays or objects under them, must be faithful. Returns the first member
// whose text is not, or an empty text when all are.
QString unfaithfulMember(const QJsonObject& request);

// Whether a file lies on one of the kernel's own file systems (/proc, /sys,
// debugfs and the like), whose sizes say nothing of what reading returns.
bool isOnKernelFileSystem(const QString& strPath);

} // namespace pagepaths
