// The primary service's account and file endpoints on top of FakeCloud.
//
// Service registers the login (with an RSA key pair made for this instance),
// the token refresh, account and tenant information, and an in-memory tree
// with ids, parent ids, versions, hashes, locks and permissions, listed in
// pages. The root folder has id 0. Organisations, groups and plug-ins are
// plain tables the tests fill.
//
// It also holds the one content store of the fake: the bytes of every
// content by its hash and of every stored object by its key, as files below
// the fake's store directory ("contents", "objects"). Every upload road puts
// its bytes there and every download road serves them from there, version
// by version, without holding a whole content in memory. Content hashes
// follow the account's hash method: MD5 for object storage ("OSS"), SHA-1
// for the service's own ("LOCAL").
//
// With a data directory the tree is also kept there (see tree.h), each change
// written as it is made, and read back at start, so a restarted fake serves
// the same tree and contents. Locks, permissions and open uploads are not kept.
//
// The login is checked the way the service does it, with OpenSSL directly:
// the "Data" field must decrypt under the private key to the session key,
// the "Info" field under that key to the credentials, and the device
// verification must match the client secret and the "S-Cid" header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/core/json.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/tree.h"

namespace orvane::fakecloud {

// Service codes the fake answers with.
inline constexpr int32_t kCodeNoSuchFile = 404001;
inline constexpr int32_t kCodeExists = 403430;
inline constexpr int32_t kCodeNoPermission = 403400;
inline constexpr int32_t kCodeLocked = 403110;
inline constexpr int32_t kCodeBadPassword = 401006;
inline constexpr int32_t kCodeBadRequest = 400000;
inline constexpr int32_t kCodeInvalidParam = 403100;

// How the login answers, for the failure table of a client.
enum class LoginMode {
  Normal,
  EmptyEnvelope,   // "{}"
  NoContent,       // success without Content
  EmptyData,       // success with Content.Data ""
  BadBase64,       // Content.Data is not Base64
  WrongKey,        // the token encrypted under another key
  NotJson,         // the token's plain text is no JSON
  EmptyToken,      // the token record has empty keys
};

class Service {
 public:
  static constexpr int64_t kRootId = 0;

  // Registers the routes on `cloud` and makes the RSA key pair.
  explicit Service(FakeCloud& cloud);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The public key as the server-key call hands it out.
  std::string PublicKeyPem() const { return publicPem_; }

  // Tree. Ids are handed out in order from 1 (the root is 0). A file or
  // version added by hash takes its bytes from the content store when it
  // holds that hash at that size.
  int64_t AddFolder(int64_t parent, const std::string& name);
  int64_t AddFile(int64_t parent, const std::string& name, int64_t size, const std::string& hash);
  // A new current version of a file.
  int64_t AddVersion(int64_t fileId, int64_t size, const std::string& hash);
  // A file whose stored content is `plain` encrypted under a key of its own
  // (AES-CBC, the key and IV being the two halves of the key's plain text),
  // bound to the file as the key calls do it.
  int64_t AddEncryptedFile(int64_t parent, const std::string& name, const std::string& plain);
  // A new current version of a file, encrypted under a new key; its id.
  int64_t AddEncryptedVersion(int64_t fileId, const std::string& plain);
  // {Metadata, PathStack} of an entry, as the calls answer it (null when
  // there is no such entry).
  Json MetadataOf(int64_t id) const;

  // Content store.
  // "md5" or "sha1", by the tenant's DataSourceName.
  std::string HashMethod() const;
  // The hash of `data` by the account's method, in lower-case hex.
  std::string HashOf(const std::string& data) const;
  // Why `hash` is no hash text of the account's method, or "" when it is.
  std::string CheckHash(const std::string& hash) const;
  // Stores `bytes` as the content of `hash` (taken as given).
  void AddContent(const std::string& hash, std::string bytes);
  std::shared_ptr<const std::string> Content(const std::string& hash) const;
  // Keeps the file at `path` as the content of `hash` (taken as given); the
  // file is linked or copied, never changed.
  bool AddContentFile(const std::string& hash, const std::string& path);
  // The file of a stored content, or "".
  std::string ContentPath(const std::string& hash) const;
  // The hash of a file's bytes by the account's method.
  std::string HashOfFile(const std::string& path) const;
  // The same for a body spooled with its MD5 (Call::BodyMd5, FormFile::Md5):
  // that MD5 when it is the account's method, else read from the file.
  std::string HashOfSpooled(const std::string& path, const std::string& md5) const;
  // Stores a completed object; `uploadHash` is the hash its multipart upload
  // was opened for.
  void PutObject(const std::string& key, const std::string& uploadHash, std::string bytes);
  std::shared_ptr<const std::string> Object(const std::string& key) const;
  // Stores the file at `path` as a completed object (moved into the store);
  // `contentHash` is its hash by `method` when already taken.
  bool PutObjectFile(const std::string& key, const std::string& uploadHash, const std::string& path,
                     const std::string& contentHash = "", const std::string& method = "");
  // The file of a stored object, or "".
  std::string ObjectPath(const std::string& key) const;
  // The hash of a stored object's bytes by the account's method, when it was
  // taken as the object was made by that method; else "".
  std::string ObjectHash(const std::string& key) const;
  // The file of the object last completed for an upload opened with
  // `uploadHash`, or "".
  std::string ObjectPathOfUpload(const std::string& uploadHash) const;
  // The object last completed for an upload opened with `uploadHash`.
  std::shared_ptr<const std::string> ObjectOfUpload(const std::string& uploadHash) const;
  std::optional<Node> Get(int64_t id) const;
  void Update(int64_t id, const std::function<void(Node&)>& f);
  // While one is alive, the changes its thread makes to the tree stay in
  // memory, and its end writes them to the data directory in one
  // transaction: for a call that makes many entries, one write rather than
  // one per entry. Other threads write as always (taking along whatever is
  // pending), so no other call's answer waits for the batch to be stored.
  class WriteBatch {
   public:
    explicit WriteBatch(Service& s);
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

   private:
    Service& s_;
  };
  std::vector<int64_t> Children(int64_t parent) const;
  // Whether the folder holds an entry of that name.
  bool HasChild(int64_t parent, const std::string& name) const;

  // Tables answered as they are set.
  void SetAppInfo(Json app);
  // Where the tenant keeps its contents: "OSS" (object storage, MD5
  // digests) or "LOCAL" (the service's own storage, SHA-1 digests).
  void SetDataSource(const std::string& name);
  void SetServerKeyText(std::optional<std::string> pem);  // nullopt: the real key
  void SetServerKeyFailure(bool on);  // answer the key call with an error envelope
  void SetLoginMode(LoginMode m);
  void SetOrganizations(std::vector<Json> orgs) { std::lock_guard lk(mu_); orgs_ = std::move(orgs); }
  void SetGroups(std::vector<Json> groups) { std::lock_guard lk(mu_); groups_ = std::move(groups); }
  void SetPlugins(std::vector<std::string> p) { std::lock_guard lk(mu_); plugins_ = std::move(p); }
  void SetS3Prefix(std::string p) { std::lock_guard lk(mu_); s3Prefix_ = std::move(p); }
  // Replaces the Content of the delete reply (null, a list, ...).
  void SetDeleteContent(std::optional<Json> c) { std::lock_guard lk(mu_); deleteContent_ = std::move(c); }

  // What the logins sent, decrypted: the session key pairs and credentials.
  struct LoginSeen {
    std::string K, I;
    Json Info;  // the LoginInfo record
    std::string ClientUUID;
  };
  std::vector<LoginSeen> Logins() const;
  int Refreshes() const;

  // For the upload endpoints: puts a file of `name` below `parent` holding
  // the stored content of `hash`, as a new version of an existing file when
  // `overwrite`, else failing with "exists". The reply's Content is
  // {Metadata, PathStack}.
  Reply PutFile(const Call& c, int64_t parent, const std::string& name, const std::string& hash, bool overwrite,
                int64_t modTime);

  // Changes by path, as another member of the account makes them (the
  // "other user" routes). Paths are relative to the root, "/"-separated.
  // The id of the entry at `path`, or nothing.
  std::optional<int64_t> Lookup(const std::string& path) const;
  // Makes the folder at `path` and its missing parents; its id.
  Result<int64_t> MkdirPath(const std::string& path, int64_t userId);
  // Puts the content of `hash` (already stored) at `path`: a new file, or a
  // new version of the file there. Missing parents are made.
  Result<int64_t> PutPath(const std::string& path, const std::string& hash, int64_t userId);
  Error RemovePath(const std::string& path);
  Error MovePath(const std::string& from, const std::string& to, int64_t userId);

 private:
  Reply login(const Call& c);
  Reply accountInfo(const Call& c);
  Reply metadata(const Call& c, bool library);
  Reply permission(const Call& c);
  Reply list(const Call& c, int kind);
  Reply subtree(const Call& c);
  Reply orgList(const Call& c, bool mine);
  Reply versions(const Call& c);
  Reply version(const Call& c);
  Reply objects(const Call& c);
  Reply rollback(const Call& c);
  Reply mkdir(const Call& c);
  Reply move(const Call& c, bool copy);
  Reply remove(const Call& c);
  Reply lockInfo(const Call& c);
  Reply lock(const Call& c, bool unlock);
  // The per-file key calls: hand out a new key, give back the plain text of
  // the key a file is bound to, bind a key to a file.
  Reply newKey(const Call& c);
  Reply decryptKey(const Call& c);
  Reply bindKey(const Call& c);
  struct Key_ {
    std::string plain;
    std::string cipher;
  };
  std::pair<std::string, Key_> issueKey();  // guarded by mu_; the key id and the key
  struct Sealed_ {
    std::string keyId;
    Key_ key;
    std::string hash;
    int64_t size = 0;
  };
  // Stores `plain` encrypted under a new key.
  Sealed_ seal(const std::string& plain);

  Json fileInfo(const Node& n) const;       // guarded by mu_
  Json pathStack(const Node& n) const;      // ancestors of n, root first
  Json listingStack(const Node& dir) const; // a listing's: the folder's ancestors and the folder
  const Node* find(int64_t id) const;       // guarded by mu_
  const Node* child(int64_t parent, const std::string& name) const;
  int64_t now() const;
  Version newVersion(int64_t size, const std::string& hash);  // guarded by mu_
  std::string contentFile(const std::string& hash) const;    // where a content lives
  std::string objectFile(const std::string& key) const;
  // Guarded by mu_: has the tree's changes written (with a data directory)
  // before the calling thread's Saving ends.
  void save();
  // Holds mu_ for a call that changes the tree. Its end lets mu_ go, then
  // waits until the changes the call saved are on disk, so the caller's
  // answer goes out only after them. The writing is done by one waiting
  // thread at a time, outside mu_, for everything changed until then:
  // callers that change the tree at once share one transaction, and no call
  // waits on mu_ while a transaction is written.
  class Saving {
   public:
    explicit Saving(Service& s) : s_(s), lk_(s.mu_) {}
    ~Saving();
    Saving(const Saving&) = delete;
    Saving& operator=(const Saving&) = delete;

   private:
    Service& s_;
    std::unique_lock<std::mutex> lk_;
  };
  // Waits until the changes counted up to `ticket` are written; not under mu_.
  void awaitSaved(uint64_t ticket);
  Result<int64_t> mkdirPath(const std::string& path, int64_t userId);  // guarded by mu_
  void touch(int64_t id);                                              // guarded by mu_
  // guarded by mu_: the reply kept for the listing call `key`, unless the
  // tree has changed since it was built; and keeping one.
  const std::string* keptListing(const std::string& key);
  Reply keepListing(const std::string& key, Reply r);

  FakeCloud& cloud_;
  std::string publicPem_;
  std::shared_ptr<void> privateKey_;  // EVP_PKEY

  // Lock order: saveMu_ is never held while mu_ is taken.
  std::mutex saveMu_;  // guards saved_ and writing_
  std::condition_variable savedCv_;
  uint64_t saved_ = 0;    // the changes counted up to here are written (or failed and wait for the next)
  bool writing_ = false;  // a thread is writing; the others wait for it

  mutable std::mutex mu_;  // guards everything below
  Tree tree_;
  uint64_t wanted_ = 0;  // changes counted by save()
  std::multiset<std::thread::id> batchThreads_;  // one per live WriteBatch: save() waits on those threads
  std::string store_;    // the store directory
  struct Object_ {
    std::string uploadHash;
    std::string path;
    std::string contentHash;  // "" when not known
    std::string method;       // of contentHash
  };
  std::map<std::string, Object_> objects_;  // by key
  std::map<std::string, std::string> objectOfUpload_;  // upload hash -> key of its last object
  Json app_;
  std::atomic<bool> sha1_{false};  // the hash method of app_, also read without mu_
  std::optional<std::string> serverKeyText_;
  bool serverKeyFailure_ = false;
  LoginMode loginMode_ = LoginMode::Normal;
  std::vector<Json> orgs_;
  std::vector<Json> groups_;
  std::vector<std::string> plugins_;
  std::string s3Prefix_ = "fake-prefix/";
  std::optional<Json> deleteContent_;
  std::map<std::string, Key_> keys_;  // by key id; not kept across a restart
  std::vector<LoginSeen> logins_;
  int refreshes_ = 0;
  // Encoded replies of the listing calls, by call and parameters, all of the
  // tree of generation listingsOf_. A syncing client lists its whole
  // unchanged tree on every pass; building and encoding that again each time
  // was most of the work of an idle fake.
  std::map<std::string, std::string> listings_;
  size_t listingBytes_ = 0;  // of the replies in listings_
  uint64_t listingsOf_ = 0;
};

}  // namespace orvane::fakecloud
