/*
 * Gives tests a view of a database from outside the code under test, by running sqlite3 as a child
 * process. The script is written out in full first; then the child reads it while the parent
 * collects the output to its end, and only after that waits for the exit status.
 */
#include "internal/pkg/sync/db/sqlite_test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::sync::db::testutil {

std::string Sqlite3(const std::string& db, const std::string& input) {
  // The input goes through an unlinked temporary file so that a large
  // script and the program's output cannot block each other on pipes.
  char inName[] = "/tmp/orvane-sqlite3-in-XXXXXX";
  int in = mkstemp(inName);
  if (in < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  unlink(inName);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(in, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The child shares this file offset, which the writes left at the end; without the rewind
  // sqlite3 would find an empty script.
  lseek(in, 0, SEEK_SET);
  int out[2];
  if (pipe(out) != 0) {
    close(in);
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"),
                               const_cast<char*>(db.c_str()), nullptr};
    execvp("sqlite3", argv.data());
    _exit(127);
  }
  close(in);
  // The read loop ends only once every write end is closed, the parent's own included.
  close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlite3 failed on " << db << ":\n" << input;
  return text;
}

std::string Schema(const std::string& db) { return Sqlite3(db, ".schema\n"); }

}  // namespace orvane::sync::db::testutil
