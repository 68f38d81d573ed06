// The status socket: tells the file manager's overlay extension which local
// roots are synced and the sync state of single paths.
//
// Protocol: text lines ended by "\n" (a "\r" before it is dropped). A line
// is a command word, ":" and its argument.
//   client -> server  FILE_STATUS:<path>         asks the state of one path
//   server -> client  FILE_STATUS:<path>:<n>     the state, 0 to 4
//   server -> client  NEW_FOLDERS:<root>[,<root>...]  on connect, and for
//                                                 each folder registered
//   server -> client  REMOVE_FOLDER:<root>        a folder was unregistered
// Other commands and malformed lines get no reply and keep the connection.
//
// The endpoint is a Unix stream socket, by default
// $XDG_RUNTIME_DIR/orvane/status.sock (or /tmp/orvane-<uid>/status.sock
// when that variable is unset), in a directory that only the user may
// enter, with mode 0600. Only processes of the same user are served (the
// peer's uid is checked on every connection). One instance per directory
// holds a lock; a socket left behind by a process that ended is replaced,
// one that still answers is not.
//
// One thread serves every client through poll(2): a client's line is capped,
// its pending output is bounded, and a client that falls behind or sends an
// oversize line is dropped, so no client can hold up the sync that pushes
// the states. A client that ends its side of the connection still gets
// everything queued for it before the server closes.
//
// A root whose path holds "," or a control character cannot be written in
// a NEW_FOLDERS line (its readers split the line on ","); it is served for
// FILE_STATUS but left out of those lines.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/structs/path.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::sync {

class folderHelper;

// The overlay state of a path.
using OrvaneStatus = int;
inline constexpr OrvaneStatus OrvaneStatusNone = 0;       // not synced, ignored, or not recorded
inline constexpr OrvaneStatus OrvaneStatusSyncing = 1;    // a change is pending (or the record is unreadable)
inline constexpr OrvaneStatus OrvaneStatusSynced = 2;
inline constexpr OrvaneStatus OrvaneStatusBlocked = 3;    // recorded with a conflict
inline constexpr OrvaneStatus OrvaneStatusEncrypted = 4;  // recorded as protected
// "none", "syncing", "synced", "blocked", "encrypted".
std::string OrvaneStatusText(OrvaneStatus s);

// One registered folder.
struct folderInfo {
  structs::Path localRootPath;
  std::shared_ptr<folderHelper> helper;
};

class FileStatusManager {
 public:
  using Path = structs::Path;
  virtual ~FileStatusManager() = default;

  // A path of the folder got a pending change: every client hears state 1.
  virtual void AddDirtyFile(const Path& root, const Path& rel) = 0;
  // The pending change ended: every client hears the state computed afresh.
  virtual void DelDirtyFile(const Path& root, const Path& rel) = 0;
  virtual void RegisterFolder(folderInfo info) = 0;
  virtual Error Start() = 0;
  // Closes every client and the socket. Never fails; a second call does
  // nothing.
  virtual void Stop() = 0;
  virtual void UnregisterFolder(const Path& root) = 0;

  // The state of a path as a client would be told.
  virtual OrvaneStatus getFileStatus(const std::string& path) = 0;
};

struct fileStatusOptions {
  // The socket; the default place when empty. Its directory is made (0700)
  // when missing and must belong to the user and be closed to others.
  std::string socketPath{};
  size_t maxLine = 8 * 1024;            // a longer line drops the client
  size_t maxClients = 32;               // further connections are closed at once
  size_t maxPendingBytes = 256 * 1024;  // output a client has not read; more drops it
  // Where the server logs; a "FileStatusManager" logger of the process when
  // empty.
  std::optional<libs::Logger> logger{};
};

// The default socket path for this user.
Result<std::string> defaultStatusSocketPath();

std::unique_ptr<FileStatusManager> NewFileStatusManager(fileStatusOptions options = {});

}  // namespace orvane::sync
