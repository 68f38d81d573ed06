// The download task of one-way folders: fetches one remote file into the
// folder, decrypting it when the service stores it encrypted.
//
// What reaches the target is checked first: the bytes that came in (those
// already in the temporary file from an earlier try included) must have the
// remote file's size and hash, and a local entry in the way that is not the
// synced copy keeps its content under a conflict name. An interrupted
// download resumes; an encrypted one resumes at a block boundary, with the
// ciphertext block before it (rebuilt from what was already decrypted) as
// the chain value.
#include <fcntl.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "internal/pkg/cryptor/cryptor.h"
#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/copyer_task.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/io.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/background_digest.h"

namespace orvane::sync {

using structs::Path;

namespace {

constexpr int64_t kAesBlock = 16;
// The resume record is stored at most once per this much progress.
constexpr int64_t kResumeStoreStep = 100 * 1024 * 1024;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::optional<libs::hash::DigestKind> digestKindOf(const structs::Hash& h) {
  if (h.hash.empty()) return std::nullopt;
  if (h.method == structs::HashMethodMd5) return libs::hash::DigestKind::Md5;
  if (h.method == structs::HashMethodSha1) return libs::hash::DigestKind::Sha1;
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the reply of one try: counts and digests what comes, and reports an
// early end as the unexpected end of the stream, before the decryption can
// take the last block it saw for the final one.
class replyCounter final : public Reader {
 public:
  replyCounter(Reader& in, int64_t start, int64_t expected, libs::hash::BackgroundDigest* digest)
      : in_(in), total_(start), expected_(expected), digest_(digest) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (!n) return n;
    if (*n == 0 && !buf.empty()) {
      if (total_ < expected_) return Fail(plugins::ErrUnexpectedEOF);
      return n;
    }
    total_ += static_cast<int64_t>(*n);
    if (total_ > expected_) {
      return Fail(Error(libs::Sprintf("the service sent more than the %v bytes of the file", expected_)));
    }
    if (digest_) digest_->Update(std::span<const char>(buf.data(), *n));
    return n;
  }
  int64_t total() const { return total_; }

 private:
  Reader& in_;
  int64_t total_;
  const int64_t expected_;
  libs::hash::BackgroundDigest* digest_;
};

// Keeps the first `limit` bytes written: feeds them to the digest and
// remembers the last block among them.
class prefixSink final : public Writer {
 public:
  prefixSink(int64_t limit, libs::hash::BackgroundDigest* digest) : left_(limit), digest_(digest) {}
  Result<size_t> Write(std::span<const char> data) override {
    const auto take = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(data.size())));
    if (take > 0) {
      if (digest_) digest_->Update(data.first(take));
      tail_.append(data.data(), take);
      if (tail_.size() > kAesBlock) tail_.erase(0, tail_.size() - kAesBlock);
      left_ -= static_cast<int64_t>(take);
    }
    return data.size();
  }
  const std::string& lastBlock() const { return tail_; }

 private:
  int64_t left_;
  libs::hash::BackgroundDigest* digest_;
  std::string tail_;
};

class limitedReader final : public Reader {
 public:
  limitedReader(Reader& in, int64_t n) : in_(in), left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return size_t{0};
    auto n = in_.Read(buf.first(static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())))));
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  Reader& in_;
  int64_t left_;
};

Error copyAll(Reader& in, Writer& out) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto w = out.Write(std::span<const char>(buf.data(), *n)); !w) return w.error();
  }
}

class downloadTask final : public baseTask {
 public:
  using baseTask::baseTask;
  ~downloadTask() override {
    wipe(key_);
    wipe(iv_);
  }

 private:
  Error work() override {
    auto clock = session_.clock();
    taskItem_.TaskStartTime = clock->Now();
    const structs::RemotePath source = session_.GetRemoteAbsPath(structs::RemotePath(taskItem_.Path, taskItem_.FileID, 0));
    local_ = session_.GetLocalAbsPath(taskItem_.Path);
    temp_ = downloadTempPathOf(local_);
    hash_ = structs::ParseHash(taskItem_.Hash);

    auto bar = session_.newProgressbar(taskItem_.Summary(), TaskStageTransferring,
                                       [this](int percent, int64_t) { taskItem_.Progress = percent; });
    if (Error e = prepareKey()) {
      logger_.Errorf("failed to create decrypt translator: %v", e.Message());
      return e;
    }

    // A file under 1 GiB gets 3 tries, 3 more for every further GiB.
    const int64_t tries = std::min<int64_t>(1000, 3 + 3 * (taskItem_.Size >> 30));
    auto repo = session_.GetTaskRepo();
    Download record;  // the latest written total, stored or not
    Error err;
    for (int64_t i = 0; i < tries; ++i) {
      int64_t lastStored = 0;
      bool advanced = false;  // this try wrote bytes
      DownloadInput in;
      in.Remote = source;
      in.FileSize = taskItem_.Size;
      in.Hash = hash_;
      in.Local = local_;
      in.Translator = [this](Reader& src, Writer& dst) { return translate(src, dst); };
      in.Callbacks.CallbackIO = [bar](int64_t total, int64_t done, int64_t delta) { bar->Update(total, done, delta); };
      in.Callbacks.CallbackBlockFinish = [&](int64_t finished) -> Error {
        advanced = true;
        record.Hash = taskItem_.Hash;
        record.FileSize = taskItem_.Size;
        record.FinishSize = finished;
        if (finished - lastStored <= kResumeStoreStep) return {};
        lastStored = finished;
        record.UpdatedAt = clock->Unix();
        DownloadTask t;
        t.TaskId = taskItem_.TaskId;
        t.Download = record;
        return repo->SetDownload(t);
      };
      in.Callbacks.CallbackComplete = [&] { (void)repo->DelDownload(taskItem_.TaskId); };
      in.Callbacks.ResumeLast = [&](Download& out) -> Error {
        if (record.FinishSize <= 0) {
          auto stored = repo->GetDownload(taskItem_.TaskId);
          if (!stored) return stored.error();
          record = *stored;
        }
        out = record;
        // A temporary file that already holds every byte is fetched again:
        // only a try that reads the reply checks what reaches the target.
        if (out.FinishSize >= taskItem_.Size) out.FinishSize = 0;
        // Decryption resumes only at a block boundary.
        if (taskItem_.Encrypt) out.FinishSize -= out.FinishSize % kAesBlock;
        return {};
      };
      err = remoteFs_->Download(ctx_, in);
      if (err.SameAs(plugins::ErrUnexpectedEOF)) {
        logger_.Errorf("download: got unexpected eof error: file: (file-id: %v, local-file: %v)", taskItem_.FileID,
                       taskItem_.Path.String());
        continue;
      }
      // A connection that broke after bytes came is how a cut body shows
      // through the real transport: the next try goes on from what came.
      if (advanced && !ctx_.Done() && remoteFs_->IsNetworkError(err)) {
        logger_.Errorf("download: connection lost after %v bytes: file: (file-id: %v, local-file: %v): %v",
                       record.FinishSize, taskItem_.FileID, taskItem_.Path.String(), err.Message());
        continue;
      }
      break;
    }
    taskItem_.TaskFinishTime = clock->Now();
    if (err) {
      logger_.Errorf("下文件失败: %v->%v, error: %v", source.String(), local_.String(), err.Message());
      return plugins::TranslateUnexpectedEOF(err);
    }
    auto info = localFs_->GetFileInfo(local_);
    if (!info) {
      logger_.Errorf("下文件后,获取文件信息出错: %v, error: %v", local_.String(), info.error().Message());
      return info.error();
    }
    taskItem_.Inode = info->Inode;
    taskItem_.Size = info->Size;
    taskItem_.LocalModTime = info->ModTime;
    taskItem_.LocalTime = structs::LocalTimes{info->ModTimeNs, info->ChangeTimeNs};
    if (logger_.V(5)) {
      logger_.V(5).Debugf("成功下载文件: %v->%v, download-size: %v, time: %v", source.String(), local_.String(),
                          info->Size,
                          std::chrono::duration_cast<std::chrono::milliseconds>(taskItem_.TotalTime()).count());
    }
    return {};
  }

  // The file's key, once per run. The item keeps the key pair without its
  // plain text.
  Error prepareKey() {
    if (!taskItem_.Encrypt) return {};
    auto pair = remoteFs_->DecryptKey(ctx_, taskItem_.FileID, taskItem_.EncryptKeyPair);
    if (!pair) return pair.error();
    auto key = pair->Key();
    auto iv = pair->IV();
    wipe(pair->PlainText);
    taskItem_.EncryptKeyPair = *pair;
    if (!key || !iv) {
      return Error(libs::Sprintf("the service returned an encryption key of too few bytes (key id %v)", pair->KeyId));
    }
    key_ = std::move(*key);
    iv_ = std::move(*iv);
    return {};
  }

  // One try's copy of the reply into the temporary file, which holds the
  // bytes of earlier tries already.
  Error translate(Reader& src, Writer& dst) {
    auto have = localFs_->GetFileInfo(temp_);
    if (!have) return have.error();
    const int64_t start = have->Size;
    const auto kind = digestKindOf(hash_);
    std::optional<libs::hash::BackgroundDigest> digest;
    if (kind) digest.emplace(*kind);
    libs::hash::BackgroundDigest* d = digest ? &*digest : nullptr;

    std::string chain = iv_;
    if (start > 0) {
      if (taskItem_.Encrypt && start % kAesBlock != 0) {
        return Error(libs::Sprintf("cannot resume the decryption of %v within a block (at %v)", temp_.String(), start));
      }
      // What is already there counts for the size and the hash: for an
      // encrypted file as the ciphertext it came from.
      if (Error e = replayPrefix(start, d, chain)) return e;
    }
    cancelableReader cancelable(ctx_, src);
    replyCounter reply(cancelable, start, taskItem_.Size, d);
    Error err;
    if (taskItem_.Encrypt) {
      err = cryptor::NewAESDecryptor(key_, chain)->Decrypt(ctx_, reply, dst);
    } else {
      err = copyAll(reply, dst);
    }
    if (err) return err;
    if (reply.total() != taskItem_.Size) {
      return Error(libs::Sprintf("download of %v ended after %v of %v bytes", taskItem_.Path.String(), reply.total(),
                                 taskItem_.Size));
    }
    if (d) {
      const std::string got = d->HexFinal();
      if (got != lower(hash_.String())) {
        logger_.Errorf("downloaded file %v has hash %v, expected %v; discarding it", taskItem_.Path.String(), got,
                       hash_.String());
        return Error(libs::Sprintf("downloaded content of %v does not match its hash: expected %v, got %v",
                                   taskItem_.Path.String(), hash_.String(), got));
      }
    }
    return clearTarget();
  }

  // Feeds the first `n` bytes of the temporary file to the digest; for an
  // encrypted file they are encrypted again first, which also gives the
  // ciphertext block that the rest of the chain continues from.
  Error replayPrefix(int64_t n, libs::hash::BackgroundDigest* digest, std::string& chain) {
    auto opened = localFs_->Open(temp_);
    if (!opened) return opened.error();
    std::unique_ptr<interceptor::File> f = std::move(*opened);
    limitedReader prefix(*f, n);
    Error err;
    if (taskItem_.Encrypt) {
      prefixSink sink(n, digest);
      err = cryptor::NewAESCryptor(key_, iv_)->Encrypt(ctx_, prefix, sink);
      if (!err) chain = sink.lastBlock();
    } else if (digest) {
      prefixSink sink(n, digest);
      err = copyAll(prefix, sink);
    }
    Error closed = f->Close();
    return err ? err : closed;
  }

  // Just before the finished file takes the target's place: whatever stands
  // there and is not the synced copy keeps its content under a conflict
  // name.
  Error clearTarget() {
    auto info = localFs_->GetFileInfo(local_);
    if (!info) {
      if (localFs_->IsNoSuchFileError(info.error())) return {};
      return info.error();
    }
    int64_t stamp = taskItem_.RemoteModTime;
    if (!info->IsDir()) {
      if (isSyncedCopy(*info)) return {};
      stamp = info->ModTime;
    }
    for (int i = 0; i < 100; ++i) {
      const Path aside = local_.Parent().NewChild(createConflictName(taskItem_.Name, "", stamp + i));
      auto taken = localFs_->FileExist(aside);
      if (!taken) return taken.error();
      if (*taken) continue;
      if (Error e = localFs_->Move(local_, aside)) {
        logger_.Errorf("无法重命名本地目录: %v: %v", local_.String(), e.Message());
        return Error::WrapWithMessage(e, libs::Sprintf("无法重命名本地目录: %v", e.Message()));
      }
      logger_.Infof("local '%v' is kept as '%v' before the download takes its place", local_.String(),
                    aside.String());
      return {};
    }
    return Error(libs::Sprintf("no free conflict name beside %v", local_.String()));
  }

  // The entry at the target is the copy this folder last wrote or saw
  // there, unchanged since: its record's time matches to the nanosecond, or,
  // for a record that does not know it, its content matches the record's
  // hash. A whole second is not enough: an edit within the second of the
  // download, at the same size, would be taken for the synced copy.
  // A file of the same content as the download may be replaced as well.
  bool isSyncedCopy(const structs::LocalFileInfo& info) {
    if (info.FileType != structs::FileTypeFile) return false;
    auto journal = session_.GetJournalRepo();
    auto record = journal ? journal->GetRecordByPath(taskItem_.Path) : Result<structs::DbFileInfo>(Fail("no store"));
    if (record && record->IsValid() && !record->IsDir() && record->LocalModTime == info.ModTime) {
      const bool sameInode = record->Inode == 0 || info.Inode == 0 || record->Inode == info.Inode;
      // A record of an encrypted file may hold the size of its ciphertext,
      // longer by the padding.
      const int64_t padding = record->Size - info.Size;
      if (sameInode && (padding == 0 || (padding > 0 && padding <= kAesBlock))) {
        const int64_t recordNs = record->ExtraData.LocalTime.ModTimeNs;
        if (recordNs != 0 && info.ModTimeNs != 0) {
          if (recordNs == info.ModTimeNs) return true;
        } else if (padding == 0 && sameContent(record->Hash, info.Size)) {
          return true;
        }
      }
    }
    return !taskItem_.Encrypt && info.Size == taskItem_.Size && sameContent(hash_, taskItem_.Size);
  }

  // Whether the target holds `size` bytes of the content `hash` names.
  bool sameContent(const structs::Hash& hash, int64_t size) {
    const auto kind = digestKindOf(hash);
    if (!kind) return false;
    auto opened = localFs_->Open(local_);
    if (!opened) return false;
    std::unique_ptr<interceptor::File> f = std::move(*opened);
    libs::hash::BackgroundDigest digest(*kind);
    prefixSink sink(size, &digest);
    cancelableReader in(ctx_, *f);
    Error err = copyAll(in, sink);
    (void)f->Close();
    return !err && digest.HexFinal() == lower(hash.String());
  }

  Path local_;
  Path temp_;
  structs::Hash hash_;
  std::string key_;
  std::string iv_;
};

}  // namespace

std::shared_ptr<TaskInf> newDownloadTask(const Context& ctx, CopySession& session, TaskItem item,
                                         std::shared_ptr<LocalFs> localFs, std::shared_ptr<RemoteFs> remoteFs,
                                         std::shared_ptr<interceptor::Interceptor> interceptor,
                                         TaskCallback& callback) {
  return std::make_shared<downloadTask>(ctx, session, std::move(item), std::move(localFs), std::move(remoteFs),
                                        std::move(interceptor), callback);
}

}  // namespace orvane::sync
