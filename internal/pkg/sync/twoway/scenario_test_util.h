// The fixture of the tests that run whole two-way passes over a real local
// tree and a fake service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/sync/twoway/merge_engine.h"
#include "internal/pkg/sync/twoway/propagator.h"
#include "internal/pkg/sync/twoway/twoway_folder_fixture.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/baseline.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/local_editor.h"

namespace orvane::sync::testutil {

using fakeremote::FakeRemoteFs;
using structs::NewPath;
using structs::OrvaneItem;
using structs::Path;

// An item in one line: "path: instruction/direction" plus the fields a
// decision may set, when set.
inline std::string describe(const OrvaneItem& i) {
  std::string s = i.FilePath.String() + ": " + i.Instruction.String() + "/" + i.Direction.String();
  if (!i.RenameTarget.IsEmpty()) s += " -> " + i.RenameTarget.String();
  if (!i.ConflictInstruction.empty()) s += " conflict=" + i.ConflictInstruction.String();
  if (!i.ConflictFile.empty()) s += " copy=" + i.ConflictFile;
  if (!i.SecondInstruction.empty()) s += " second=" + i.SecondInstruction.String();
  if (i.DeleteExist) s += " delete-exist";
  return s;
}

inline std::vector<std::string> describeAll(std::vector<OrvaneItem> items) {
  structs::OrvaneItemSlice slice{std::move(items)};
  slice.Sort();
  std::vector<std::string> out;
  for (const auto& i : slice.items) out.push_back(describe(i));
  return out;
}

// A synced folder on a real temporary directory and a fake service, with
// the records of a synced baseline.
class scenarioTest : public folderFixture {
 public:
  scenarioTest() { folderId = 9; }  // the folder the tests' stored settings name

  void TearDown() override {
    if (engine) engine->WaitPass();
    folderFixture::TearDown();
  }

  // Both sides hold `tree` and the records say it is synced.
  void Start(const std::string& tree, fakeremote::FakeRemoteOptions opt = {}) {
    auto parsed = fakeremote::ParseTree(tree);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    remote = std::make_shared<FakeRemoteFs>(*parsed, opt);
    for (const auto& [path, e] : parsed->entries) {
      ASSERT_FALSE(e.dir ? local->Mkdir(path) : local->Put(path, e.content)) << path;
    }
    makeView();
    ASSERT_FALSE(fakeremote::SeedSyncedRecords(*remote, *localFs, root, *store));
    remote->MarkAllReported();
    remote->ClearCalls();
  }

  // Runs one pass with the real walk and answers the items it decided.
  // With `operations` the real job tree carries the items out through them.
  std::vector<std::string> Pass(std::shared_ptr<jobOperations> operations = nullptr) {
    items.clear();
    mergeEngineSeams seams;
    seams.clock = clock;
    seams.newPropagator = [this, operations](propagatorInput in) -> std::shared_ptr<Propagator> {
      items = in.items;
      if (operations) return newPropagator(std::move(in), operations);
      class none final : public nullPropagator {
       public:
        void Run() override {}
        int64_t GetFailTaskNum() override { return 0; }
      };
      return std::make_shared<none>();
    };
    engine = newMergeEngine(view, localFs, remote, nullptr, &events, nullptr, nullptr, nullptr,
                            [this](const Error& e) {
                              std::lock_guard lk(mu);
                              errors.push_back(e);
                            },
                            seams);
    engine->StartMerge({}, true);
    engine->WaitPass();
    return describeAll(items);
  }

  std::vector<std::string> dirtyPaths() {
    auto all = store->GetAllDirtyRecords();
    std::vector<std::string> out;
    for (const auto& p : *all) out.push_back(p.String());
    return out;
  }

  std::vector<Error> takeErrors() {
    std::lock_guard lk(mu);
    return std::exchange(errors, {});
  }

  testutil::eventRecorder events;
  std::shared_ptr<mergeEngineImpl> engine;
  std::vector<OrvaneItem> items;
  std::mutex mu;
  std::vector<Error> errors;
};

}  // namespace orvane::sync::testutil
