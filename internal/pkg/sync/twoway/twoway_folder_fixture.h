// A synced folder for engine tests: a fresh real directory behind the
// fault-injecting local file system, an editor that writes it with times
// from a fake clock, the folder's real store, and the folder view over an
// in-memory service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/local_editor.h"

namespace orvane::sync::testutil {

class folderFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root = tmp.path() + "/local";
    std::filesystem::create_directories(root);
    localFs = std::make_shared<fakeremote::FaultyLocalFs>(root, tmp.path() + "/trash");
    local = std::make_unique<fakeremote::LocalEditor>(root, clock);
    auto opened = db::newMetadataDbUsingLevelDb(tmp.path() + "/meta");
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;
  }
  void TearDown() override {
    if (store) store->Close();
  }

  // A service holding `tree` (already reported to the engine) and the
  // folder view over it; downloads write through the folder's LocalFs.
  void makeRemote(const std::string& tree, uint64_t id = 3) {
    auto parsed = fakeremote::ParseTree(tree);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    fakeremote::FakeRemoteOptions opt;
    opt.localFs = localFs;
    remote = std::make_shared<fakeremote::FakeRemoteFs>(*parsed, opt);
    remote->MarkAllReported();
    folderId = id;
    makeView();
  }

  // The view of folder `folderId` over `remote`.
  void makeView(structs::ConflictResolver resolver = {}) {
    structs::SyncConfig cfg;
    cfg.FolderId = folderId;
    cfg.LocalPath = structs::NewPath(root);
    cfg.RemotePath = remote->RootPath();
    cfg.RemotePermission = structs::RemotePermissionReadWriteDelete;
    cfg.ConflictResolver = resolver;
    folderHelperInput in;
    in.config = cfg;
    in.db = store;
    in.commonDb = common;
    in.remoteFs = remote;
    in.clock = clock;
    in.ignoreFileJudge = newIgnoreFileJudge({});
    view = newFolderHelper(std::move(in));
  }

  tempDir tmp;
  std::string root;
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::shared_ptr<fakeremote::FaultyLocalFs> localFs;
  std::unique_ptr<fakeremote::LocalEditor> local;
  std::shared_ptr<fakeremote::FakeRemoteFs> remote;
  std::shared_ptr<MetadataDb> store;
  std::shared_ptr<memCommonDb> common = std::make_shared<memCommonDb>();
  std::shared_ptr<folderHelperImpl> view;
  uint64_t folderId = 3;
};

}  // namespace orvane::sync::testutil
