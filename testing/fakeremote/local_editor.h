// LocalEditor: changes the local side of a synced folder the way a user's
// programs do, with modification times taken from a fake clock (each write
// moves the clock on by one second, so that no two writes share a time).
#pragma once

#include <memory>
#include <string>

#include "libs/clock/clock.h"
#include "testing/fakeremote/tree_editor.h"

namespace orvane::fakeremote {

class LocalEditor final : public TreeEditor {
 public:
  LocalEditor(std::string root, std::shared_ptr<libs::FakeClock> clock)
      : root_(std::move(root)), clock_(std::move(clock)) {}

  orvane::Error Put(const std::string& path, const std::string& content) override;
  // Rewrites the file in place: same inode.
  orvane::Error Edit(const std::string& path, const std::string& content) override;
  // Writes a sibling and renames it over the file: a new inode.
  orvane::Error Replace(const std::string& path, const std::string& content) override;
  orvane::Error Mkdir(const std::string& path) override;
  orvane::Error Remove(const std::string& path) override;
  orvane::Error Move(const std::string& from, const std::string& to) override;

  std::string Abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

 private:
  orvane::Error write(const std::string& abs, const std::string& content, int flags);
  std::string root_;
  std::shared_ptr<libs::FakeClock> clock_;
};

}  // namespace orvane::fakeremote
