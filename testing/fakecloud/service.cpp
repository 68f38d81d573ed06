/*
 * Answers the cloud drive's HTTP calls from a tree of folders and files kept in memory, with
 * contents as files on disk. The constructor binds routes to handlers, which parse the call, take
 * mu_, look nodes up in tree_ and build a Reply; tests reach the same state through the public
 * methods. A change is made under a Saving guard: save() numbers it while the lock is held, and
 * the guard's destructor lets go of the lock and waits until a write covers that number. Versions
 * refer to contents by hash, so a content has to be stored before PutFile or PutPath can name it.
 */
#include "testing/fakecloud/service.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

namespace {

// Path stacks show the root with this FileType, while the root node itself is stored with Type 1,
// the value fileInfo reports for it.
constexpr int32_t kRootStackType = 29;

EVP_PKEY* pkey(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

// The whole text must be one decimal number: "12" and "-1" parse, while "", "12x", "+5" and a
// value beyond 64 bits give nullopt. Handlers use that to tell a missing or malformed id from a
// real one.
std::optional<int64_t> num(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// AES-CBC with OpenSSL's own PKCS#7 padding, as `openssl enc` does it.
std::optional<std::string> aesCbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& in) {
  // AES-128 takes a 16-byte key and CBC a 16-byte IV. OpenSSL would read 16 bytes from either
  // pointer whatever the string's length, so other sizes are refused first.
  if (key.size() != 16 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Padding makes the output at most one 16-byte block longer than the input, so 32 spare bytes
  // are enough in both directions.
  std::string out(in.size() + 32, '\0');
  int n = 0, tail = 0;
  // When decrypting, the final step checks the padding, so a wrong key usually ends here as
  // nullopt. Usually, not surely: the bytes may look padded by chance, and callers still have to
  // check what they got.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return std::nullopt;
  }
  // Update yields the full blocks and Final the padded last one. Encrypting 20 bytes gives n = 16
  // and tail = 16, so 32 bytes are kept of the 52 allocated.
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The creator's id comes from the file, so all versions of a file show the same one, whoever
// uploaded them.
Json versionJson(const Node& n, const Version& v) {
  return Json{{"Type", "upload"},
              {"VersionId", v.VersionId},
              {"DeviceName", "fake-device"},
              {"FileSize", v.Size},
              {"Creator", Json{{"Nick", "creator"}, {"UserId", n.UserId}}},
              {"MimeType", "application/octet-stream"},
              {"Signature", v.Hash},
              {"CreateTime", v.CreateTime},
              {"Bucket", "fake-bucket"}};
}

// The reason goes out as both message texts, with HTTP status 400; the two helpers below pass no
// status of their own.
Reply badRequest(const std::string& why) { return Reply::Failure(kCodeBadRequest, why, why, 400); }
Reply noSuchFile() { return Reply::Failure(kCodeNoSuchFile, "file not found", "文件不存在"); }
Reply noPermission() { return Reply::Failure(kCodeNoPermission, "no permission", "没有权限"); }

std::optional<std::vector<std::pair<std::string, std::string>>> form(const Call& c) { return parseQuery(c.Body); }

// The first pair of that name wins, and a missing name reads the same as an empty value.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

// Pages a list by the Offset and Limit parameters; a limit of 0 or less
// takes everything from the offset on.
template <typename T>
std::vector<T> page(const std::vector<T>& all, const Call& c) {
  // A missing or malformed number counts as 0. With five entries, Offset=1 and Limit=2 give the
  // entries at 1 and 2; an offset past the end gives an empty page, and a negative one starts at
  // 0.
  int64_t offset = num(c.Param("Offset")).value_or(0);
  int64_t limit = num(c.Param("Limit")).value_or(0);
  std::vector<T> out;
  for (int64_t i = std::max<int64_t>(offset, 0); i < static_cast<int64_t>(all.size()); ++i) {
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(all[static_cast<size_t>(i)]);
  }
  return out;
}

// Everything a listing's reply depends on besides the tree: the call, its
// parameters (as the handlers read them) and the account's hash method.
std::string listingKey(std::string_view call, int kind, int64_t id, bool needHash, const Call& c,
                       const std::string& method) {
  std::string key(call);
  // Numbers that fail to parse become 0 just as in page(), so calls with the same result share a
  // key. The spaces keep neighbouring numbers apart: the lighter listing of folder 42 with
  // Limit=100 has the key "list 1 42 0 0 100 md5".
  for (int64_t v : {int64_t{kind}, id, int64_t{needHash}, num(c.Param("Offset")).value_or(0),
                    num(c.Param("Limit")).value_or(0)}) {
    key += ' ' + std::to_string(v);
  }
  return key + ' ' + method;
}

// One key pair per process: generating 2048-bit keys is slow, and every
// test makes a service of its own.
std::shared_ptr<void> processKey() {
  // A static local is initialised once even when several threads arrive together. The pointer is
  // typed void, so the deleter has to carry the knowledge of how an EVP_PKEY is freed.
  static const std::shared_ptr<void> key = [] {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    Assert(k != nullptr, "fakecloud: RSA key generation");
    return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  }();
  return key;
}

}  // namespace

// The order of the steps matters: the root is put in and the content store made before Open reads
// a kept tree, since its callback looks for contents in that store.
Service::Service(FakeCloud& cloud) : cloud_(cloud) {
  privateKey_ = processKey();
  EVP_PKEY* key = pkey(privateKey_);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  Assert(PEM_write_bio_PUBKEY(bio.get(), key) == 1, "fakecloud: PEM_write_bio_PUBKEY");
  char* data = nullptr;
  // This points data into the BIO's own memory without a copy, so the text has to be assigned to
  // publicPem_ before bio goes out of scope.
  long len = BIO_get_mem_data(bio.get(), &data);
  publicPem_.assign(data, static_cast<size_t>(len));

  Node root;
  root.Id = kRootId;
  root.ParentId = -1;
  root.UserId = 1;
  root.Name = "root";
  root.Type = 1;
  root.CreateTime = root.ModifyTime = root.RowUpdatedAt = now();
  tree_.Put(root);

  store_ = cloud_.StoreDir();
  std::error_code ec;
  for (const char* d : {"/contents", "/objects"}) std::filesystem::create_directories(store_ + d, ec);
  Assert(!ec, "fakecloud: cannot make the content store in " + store_);
  // Objects of multipart uploads are not kept across a restart (nor are the
  // uploads), only the contents the tree refers to.
  for (const auto& e : std::filesystem::directory_iterator(store_ + "/objects", ec)) std::filesystem::remove(e.path(), ec);
  // A tree is read back just when a data directory is configured; otherwise the service starts
  // with the root alone.
  if (!cloud_.config().DataDir.empty()) {
    Error e = tree_.Open(store_, [this](Node& n) {
      for (Version& v : n.Versions) {
        // Paths are worked out anew from the hashes. The content must exist with the recorded
        // size; when it does not, the version gets no path here.
        if (std::string p = contentFile(v.Hash); fileSize(p) == v.Size) v.Path = p;
      }
    });
    Assert(!e, e.Message());
  }

  app_ = Json::object();
  app_["CompanyName"] = "Fake Co";
  app_["DataSourceName"] = "OSS";

  // Turns a pointer to a member function into a route handler. The handlers, like the lambdas
  // below, capture this, so no route may be called once the service is destroyed.
  auto bind = [this](Reply (Service::*f)(const Call&)) { return [this, f](const Call& c) { return (this->*f)(c); }; };
  cloud_.Route("GET", "/open-info/server-key",
               [this](const Call&) {
                 std::lock_guard lk(mu_);
                 if (serverKeyFailure_) return Reply::Failure(500001, "key service down", "服务繁忙");
                 Json c = Json::object();
                 // A text set by a test replaces what the client sees, but login still decrypts
                 // with privateKey_. A client that encrypts under another key is therefore turned
                 // away there.
                 c["Key"] = serverKeyText_.value_or(publicPem_);
                 return Reply::Ok(c);
               },
               Auth::Unsigned);
  cloud_.Route("POST", "/account/login", bind(&Service::login), Auth::Unsigned);
  cloud_.Route("GET", "/account/ping", [this](const Call& c) {
    auto t = c.Param("T");
    // stod throws on an empty or non-numeric T, which leaves v at -1, outside the accepted range.
    double v = -1;
    try {
      v = std::stod(t);
    } catch (...) {
    }
    // Written as a negated range so that NaN, which stod reads from "nan" and which fails both
    // comparisons, is refused as well.
    if (!(v >= 0 && v < 1)) return badRequest("T must be a fraction in [0, 1)");
    std::lock_guard lk(mu_);
    ++refreshes_;
    return Reply::Ok("pong");
  });
  cloud_.Route("GET", "/account/info", bind(&Service::accountInfo));
  cloud_.Route("GET", "/open-info/app", [this](const Call&) {
    std::lock_guard lk(mu_);
    return Reply::Ok(app_);
  });
  cloud_.Route("GET", "/file/metadata", [this](const Call& c) { return metadata(c, false); });
  cloud_.Route("GET", "/library/metadata/file", [this](const Call& c) { return metadata(c, true); });
  cloud_.Route("GET", "/inspector/file-permission", bind(&Service::permission));
  // The four listing routes share one handler; the number picks the shape of the reply, as
  // explained at list().
  cloud_.Route("GET", "/file/list", [this](const Call& c) { return list(c, 0); });
  cloud_.Route("GET", "/file/list-v2", [this](const Call& c) { return list(c, 1); });
  cloud_.Route("GET", "/library/file/list", [this](const Call& c) { return list(c, 2); });
  cloud_.Route("GET", "/organization/file-list", [this](const Call& c) { return list(c, 3); });
  cloud_.Route("GET", "/file/happy-family", bind(&Service::subtree));
  cloud_.Route("GET", "/organization/list", [this](const Call& c) { return orgList(c, false); });
  cloud_.Route("GET", "/organization/my-org-list", [this](const Call& c) { return orgList(c, true); });
  cloud_.Route("GET", "/deprecated/group/group-list", [this](const Call&) {
    std::lock_guard lk(mu_);
    Json c = Json::object();
    c["TotalCount"] = groups_.size();
    c["List"] = groups_;
    return Reply::Ok(c);
  });
  cloud_.Route("GET", "/file/history-version-list", bind(&Service::versions));
  cloud_.Route("GET", "/library/file/history-version", bind(&Service::versions));
  cloud_.Route("GET", "/oss/s3-extension-file-version", bind(&Service::version));
  cloud_.Route("POST", "/oss/s3-extension-file-versions", bind(&Service::objects));
  cloud_.Route("POST", "/file/rollback", bind(&Service::rollback));
  cloud_.Route("GET", "/plugin/enabled", [this](const Call&) {
    std::lock_guard lk(mu_);
    return Reply::Ok(plugins_);
  });
  cloud_.Route("GET", "/oss/s3-prefix", [this](const Call&) {
    std::lock_guard lk(mu_);
    return Reply::Ok(s3Prefix_);
  });
  cloud_.Route("POST", "/file/create-folder", bind(&Service::mkdir));
  cloud_.Route("POST", "/library/file/create-folder", bind(&Service::mkdir));
  cloud_.Route("POST", "/file/move", [this](const Call& c) { return move(c, false); });
  cloud_.Route("POST", "/file/copy", [this](const Call& c) { return move(c, true); });
  cloud_.Route("POST", "/file/delete", bind(&Service::remove));
  cloud_.Route("GET", "/file/get-edit-file-lock", bind(&Service::lockInfo));
  cloud_.Route("POST", "/file/edit-file-lock", [this](const Call& c) { return lock(c, false); });
  cloud_.Route("POST", "/file/edit-file-unlock", [this](const Call& c) { return lock(c, true); });
  cloud_.Route("GET", "/sse/file-exchange/get-kms-key", bind(&Service::newKey));
  cloud_.Route("POST", "/sse/file-exchange/file-kms-decrypt", bind(&Service::decryptKey));
  cloud_.Route("POST", "/sse/file-exchange/bind-kms-key", bind(&Service::bindKey));
}

// Changes made without a save of their own (locks, keys) go with the last
// ones.
Service::~Service() {
  uint64_t ticket = 0;
  {
    std::lock_guard lk(mu_);
    // Takes a number like save() does, but without the check for batches. With nothing changed the
    // ticket stays 0, and awaitSaved(0) returns at once because saved_ cannot be below it.
    if (tree_.HasChanges()) ticket = ++wanted_;
  }
  awaitSaved(ticket);
}

int64_t Service::now() const { return static_cast<int64_t>(std::time(nullptr)); }

// ---- tree -------------------------------------------------------------------

int64_t Service::AddFolder(int64_t parent, const std::string& name) {
  // The guard holds mu_ to the end of the method. The return value is made before its destructor
  // runs, so the id is read under the lock and reaches the caller after the write has been waited
  // for.
  Saving lk(*this);
  Node n;
  n.Id = tree_.NewId();
  n.ParentId = parent;
  n.UserId = 1;
  n.Name = name;
  n.Type = 1;
  n.CreateTime = n.ModifyTime = n.RowUpdatedAt = now();
  tree_.Put(n);
  save();
  return n.Id;
}

int64_t Service::AddFile(int64_t parent, const std::string& name, int64_t size, const std::string& hash) {
  Saving lk(*this);
  Node n;
  n.Id = tree_.NewId();
  n.ParentId = parent;
  n.UserId = 1;
  n.Name = name;
  n.Type = 0;
  n.CreateTime = n.ModifyTime = n.RowUpdatedAt = now();
  // The content need not be stored: newVersion then leaves the path empty, which lets a test
  // describe a file of any size without its bytes.
  n.Versions.push_back(newVersion(size, hash));
  tree_.Put(n);
  save();
  return n.Id;
}

int64_t Service::AddVersion(int64_t fileId, int64_t size, const std::string& hash) {
  Saving lk(*this);
  // Adds the version and nothing else: ModifyTime, RowUpdatedAt and the file's key are not set
  // here, unlike in PutFile. A test that needs them changed calls Update.
  Node& n = tree_.Edit(fileId);
  n.Versions.push_back(newVersion(size, hash));
  save();
  return n.VersionId();
}

Version Service::newVersion(int64_t size, const std::string& hash) {
  Version v{tree_.NewVersionId(), size, hash, now(), ""};
  // The path is filled in only when the stored content has exactly the claimed size. A size of 10
  // for a hash with nothing stored leaves it empty, and Bytes() then makes up ten zero bytes.
  if (std::string p = contentFile(hash); fileSize(p) == size) v.Path = p;
  return v;
}

std::string Version::Bytes() const {
  // Without a path the content is made up as Size zero bytes, so the length still agrees with the
  // metadata. A path whose file cannot be read gives an empty string instead.
  if (Path.empty()) return std::string(static_cast<size_t>(Size), '\0');
  return readFile(Path).value_or("");
}

Json Service::MetadataOf(int64_t id) const {
  std::lock_guard lk(mu_);
  const Node* n = find(id);
  // An unknown id gives a JSON null, which callers can tell from the object returned for a node.
  if (n == nullptr) return nullptr;
  return Json{{"Metadata", fileInfo(*n)}, {"PathStack", pathStack(*n)}};
}

// ---- content store ------------------------------------------------------------

namespace {
// Only the exact name "LOCAL" selects SHA-1; a missing or other name means MD5. The argument must
// be a JSON object, as value() throws on other types.
std::string methodOf(const Json& app) { return app.value("DataSourceName", "") == "LOCAL" ? "sha1" : "md5"; }
}  // namespace

// Asked several times by each upload call: read without the service's lock.
std::string Service::HashMethod() const { return sha1_ ? "sha1" : "md5"; }

// Uses the method in force now, so hashes made before a change of data source may not match those
// made after it.
std::string Service::HashOf(const std::string& data) const {
  return HashMethod() == "sha1" ? sha1Hex(data) : md5Hex(data);
}

std::string Service::CheckHash(const std::string& hash) const {
  std::string method = HashMethod();
  // SHA-1 gives 20 bytes, or 40 hex digits, and MD5 gives 16 bytes, or 32 digits. Upper-case
  // digits are refused too, because hashes are compared as plain text. An empty result means the
  // hash is well formed.
  size_t want = method == "sha1" ? 40 : 32;
  if (hash.size() != want || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "Hash must be the " + method + " of the content in lower-case hex";
  }
  return "";
}

// Contents and objects are files named by the MD5 of their hash or key, so
// any text (tests store contents under made-up hashes) makes a safe name.
std::string Service::contentFile(const std::string& hash) const { return store_ + "/contents/" + md5Hex(hash); }
std::string Service::objectFile(const std::string& key) const { return store_ + "/objects/" + md5Hex(key); }

void Service::AddContent(const std::string& hash, std::string bytes) {
  Assert(storeFile(contentFile(hash), bytes, store_ + "/spool"), "fakecloud: cannot store a content");
}

bool Service::AddContentFile(const std::string& hash, const std::string& path) {
  return linkOrCopy(path, contentFile(hash));
}

std::string Service::ContentPath(const std::string& hash) const {
  std::string p = contentFile(hash);
  // A negative size stands for a missing file. An empty content has size 0 and counts as present.
  return fileSize(p) >= 0 ? p : "";
}

std::string Service::HashOfFile(const std::string& path) const {
  return fileDigestHex(path, HashMethod()).value_or("");
}

std::string Service::HashOfSpooled(const std::string& path, const std::string& md5) const {
  // An MD5 the caller already has spares reading the file again, but it is of use only while MD5
  // is the method. Under SHA-1 it is ignored and the file is hashed.
  if (!md5.empty() && HashMethod() == "md5") return md5;
  return HashOfFile(path);
}

std::shared_ptr<const std::string> Service::Content(const std::string& hash) const {
  // Reads the disk without taking mu_, as the path depends on the hash alone. The result is null
  // when there is no such content.
  auto data = readFile(contentFile(hash));
  return data ? std::make_shared<const std::string>(std::move(*data)) : nullptr;
}

void Service::PutObject(const std::string& key, const std::string& uploadHash, std::string bytes) {
  // The bytes go to a spool file first, and PutObjectFile then renames it into place, so a reader
  // does not meet a half-written object under the final name.
  std::string tmp = newTempFileWith(store_ + "/spool", bytes);
  Assert(!tmp.empty(), "fakecloud: cannot write an object");
  Assert(PutObjectFile(key, uploadHash, tmp), "fakecloud: cannot store an object");
}

bool Service::PutObjectFile(const std::string& key, const std::string& uploadHash, const std::string& path,
                            const std::string& contentHash, const std::string& method) {
  std::string to = objectFile(key);
  // The rename consumes the caller's file and replaces an older object of the same key. It works
  // within one file system only; on failure the file stays where it was and nothing is recorded.
  if (std::rename(path.c_str(), to.c_str()) != 0) return false;
  std::lock_guard lk(mu_);
  objects_[key] = Object_{uploadHash, to, contentHash, method};
  // Using an upload hash again points it at the newest key, while objects stored under earlier
  // keys stay reachable by key.
  objectOfUpload_[uploadHash] = key;
  return true;
}

std::string Service::ObjectHash(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = objects_.find(key);
  // A hash is given only if it was made with the method now in force. One computed as MD5 is
  // withheld after a switch to "LOCAL", and the empty answer tells the caller that no usable hash
  // is known.
  if (it == objects_.end() || it->second.contentHash.empty() || it->second.method != HashMethod()) return "";
  return it->second.contentHash;
}

std::string Service::ObjectPath(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = objects_.find(key);
  return it == objects_.end() ? "" : it->second.path;
}

std::string Service::ObjectPathOfUpload(const std::string& uploadHash) const {
  std::lock_guard lk(mu_);
  // Two steps, from upload hash to key and from key to object, so the path is the one last stored
  // under that key.
  auto key = objectOfUpload_.find(uploadHash);
  if (key == objectOfUpload_.end()) return "";
  auto it = objects_.find(key->second);
  return it == objects_.end() ? "" : it->second.path;
}

std::shared_ptr<const std::string> Service::Object(const std::string& key) const {
  // The lock is held just for the path lookup; reading a large object does not hold up other
  // calls.
  std::string p = ObjectPath(key);
  auto data = p.empty() ? std::nullopt : readFile(p);
  return data ? std::make_shared<const std::string>(std::move(*data)) : nullptr;
}

std::shared_ptr<const std::string> Service::ObjectOfUpload(const std::string& uploadHash) const {
  std::string p = ObjectPathOfUpload(uploadHash);
  auto data = p.empty() ? std::nullopt : readFile(p);
  return data ? std::make_shared<const std::string>(std::move(*data)) : nullptr;
}

std::optional<Node> Service::Get(int64_t id) const {
  std::lock_guard lk(mu_);
  const Node* n = find(id);
  // Returns a copy, because a pointer into the tree may be used only while mu_ is held.
  return n ? std::optional<Node>(*n) : std::nullopt;
}

void Service::Update(int64_t id, const std::function<void(Node&)>& f) {
  Saving lk(*this);
  // The function runs with the lock held and may change the node's parent or name. That is why
  // this goes through Modify, as the moves do, while Edit serves changes to other fields.
  tree_.Modify(id, f);
  save();
}

std::vector<int64_t> Service::Children(int64_t parent) const {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  for (const Node* n : tree_.Children(parent)) out.push_back(n->Id);
  return out;
}

// Callers of this and of child() hold mu_ and use the pointer only until they release it or change
// the tree.
const Node* Service::find(int64_t id) const { return tree_.Find(id); }

const Node* Service::child(int64_t parent, const std::string& name) const { return tree_.Child(parent, name); }

bool Service::HasChild(int64_t parent, const std::string& name) const {
  std::lock_guard lk(mu_);
  return child(parent, name) != nullptr;
}

void Service::SetAppInfo(Json app) {
  std::lock_guard lk(mu_);
  app_ = std::move(app);
  // sha1_ repeats what app_ says so that HashMethod can answer without the lock. Whatever sets
  // app_ or its DataSourceName has to set this too.
  sha1_ = methodOf(app_) == "sha1";
}
void Service::SetDataSource(const std::string& name) {
  std::lock_guard lk(mu_);
  app_["DataSourceName"] = name;
  sha1_ = methodOf(app_) == "sha1";
}
void Service::SetServerKeyText(std::optional<std::string> pem) {
  std::lock_guard lk(mu_);
  // An empty optional brings back the service's real public key.
  serverKeyText_ = std::move(pem);
}
void Service::SetServerKeyFailure(bool on) {
  std::lock_guard lk(mu_);
  serverKeyFailure_ = on;
}
void Service::SetLoginMode(LoginMode m) {
  std::lock_guard lk(mu_);
  loginMode_ = m;
}
std::vector<Service::LoginSeen> Service::Logins() const {
  std::lock_guard lk(mu_);
  return logins_;
}
int Service::Refreshes() const {
  std::lock_guard lk(mu_);
  return refreshes_;
}

Json Service::pathStack(const Node& n) const {
  std::vector<const Node*> chain;
  // Climbs from the parent to the root and puts each ancestor in front, so the stack runs from the
  // root down and leaves out the node itself. For /a/b/c.txt it holds root, a and b; for the root
  // it is empty.
  for (const Node* p = find(n.ParentId); p != nullptr && n.Id != kRootId; p = p->Id == kRootId ? nullptr : find(p->ParentId)) {
    chain.insert(chain.begin(), p);
  }
  Json out = Json::array();
  for (const Node* p : chain) {
    Json t = Json::object();
    t["Id"] = p->Id;
    t["FileType"] = p->Id == kRootId ? kRootStackType : p->Type;
    t["Name"] = p->Name;
    out.push_back(t);
  }
  return out;
}

Json Service::listingStack(const Node& dir) const {
  // A listing's stack also ends with the listed folder: root, a, b for /a/b, and the root alone
  // for the root.
  Json stack = pathStack(dir);
  Json self = Json::object();
  self["Id"] = dir.Id;
  self["FileType"] = dir.Id == kRootId ? kRootStackType : dir.Type;
  self["Name"] = dir.Name;
  stack.push_back(self);
  return stack;
}

Json Service::fileInfo(const Node& n) const {
  Json j = Json::object();
  j["Id"] = n.Id;
  j["UserId"] = n.UserId;
  j["FileName"] = n.Name;
  j["VersionId"] = n.VersionId();
  j["FileSize"] = n.Size();
  j["FileType"] = n.Type;
  j["CreateTime"] = n.CreateTime;
  j["LastModifyTime"] = n.ModifyTime;
  j["ParentFileId"] = n.ParentId;
  // The upload time is that of the newest version, which is the last in the vector. A folder has
  // no versions and shows 0.
  j["UploadTime"] = n.Versions.empty() ? 0 : n.Versions.back().CreateTime;
  j["OwnerNick"] = "owner";
  j["CreatorNick"] = "creator";
  j["MimeType"] = n.Type == 0 ? "application/octet-stream" : "";
  j["DownloadCount"] = 0;
  // The algorithm named is the one in force at the time of the call, whichever made the stored
  // hash. The same tree can thus give two different replies, which is why listingKey takes the
  // method.
  j["FileSignature"] = Json{{"Algorithm", HashMethod()}, {"Hash", n.Hash()}};
  j["Hash"] = n.Hash();
  j["CanDelete"] = true;
  j["CanCreateShare"] = true;
  j["CanCreateShareLink"] = false;
  j["IsShared"] = false;
  j["IsCollected"] = false;
  j["HasLinkShare"] = false;
  j["KeyId"] = n.KeyId;
  j["EncryptionKey"] = n.EncryptionKey;
  j["IsEncrypted"] = false;
  j["CommentCount"] = 0;
  j["FileTags"] = Json::array();
  j["RowUpdatedAt"] = n.RowUpdatedAt;
  return j;
}

// ---- login and account ----------------------------------------------------

Reply Service::login(const Call& c) {
  // The client sends two sealed parts. Data holds an AES key and IV as JSON under the server's RSA
  // key, and Info holds the login record under that AES key. The handler opens Data, then Info,
  // checks the device and the user, and returns the access keys sealed under the same AES key and
  // IV.
  auto pairs = form(c);
  if (!pairs) return badRequest("malformed form");
  // The client escapes both values once before the form writer does, so
  // they need one more decoding here.
  auto data = unescape(formValue(*pairs, "Data"), true);
  auto info = unescape(formValue(*pairs, "Info"), true);
  if (!data || !info) return badRequest("Data and Info must be escaped twice");
  auto wrapped = base64Decode(*data);
  if (!wrapped) return badRequest("Data is not Base64");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey(privateKey_), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // A 2048-bit key decrypts to at most 256 bytes, so 512 is ample. kiLen carries the buffer's size
  // in and the length of the plain text out.
  std::string kiText(512, '\0');
  size_t kiLen = kiText.size();
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(kiText.data()), &kiLen,
                       reinterpret_cast<const unsigned char*>(wrapped->data()), wrapped->size()) != 1) {
    return badRequest("Data does not decrypt under the server key");
  }
  kiText.resize(kiLen);
  auto ki = ParseJson(kiText);
  if (!ki || !ki->is_object() || !(*ki)["K"].is_string() || !(*ki)["I"].is_string()) return badRequest("bad AesKI");
  std::string k = (*ki)["K"], iv = (*ki)["I"];
  // The 16 hex digits are used as they stand, as the 16 bytes of an AES-128 key or IV; they are
  // not decoded into 8 bytes.
  auto isHex16 = [](const std::string& s) {
    return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  if (!isHex16(k) || !isHex16(iv)) return badRequest("K and I must be 16 lower-case hex digits");

  auto infoCipher = base64Decode(*info);
  auto infoPlain = infoCipher ? aesCbc(false, k, iv, *infoCipher) : std::nullopt;
  // A failed decryption is turned into a failed parse with a dummy error, so the one check below
  // covers bad Base64, bad padding and bad JSON.
  auto li = infoPlain ? ParseJson(*infoPlain) : Result<Json>(tl::unexpect, Error("no"));
  if (!li || !li->is_object()) return badRequest("Info does not decrypt to a login record");

  const Json& dev = (*li)["DevInfo"];
  std::string uuid = c.Header("S-Cid");
  if (!dev.is_object() || dev.value("AppId", "") != cloud_.config().ClientID) return badRequest("wrong AppId");
  // The proof is the hex HMAC-SHA1 of the S-Cid header keyed with the client secret, so it ties
  // the record to the device id sent with this request.
  if (dev.value("Verification", "") != hmacSha1Hex(cloud_.config().ClientSecret, uuid)) {
    return badRequest("wrong Verification");
  }
  if (dev.value("Name", "") != "sdk" || dev.value("Type", 0) != 1) return badRequest("wrong device name or type");
  const Json& os = dev["Info"];
  for (const char* f : {"OSType", "OSPlatform", "OSArch", "OSRelease"}) {
    // The object test comes first because value() throws when called on anything else.
    if (!os.is_object() || os.value(f, "") != "not-set") return badRequest(std::string("wrong ") + f);
  }

  LoginMode mode;
  {
    std::lock_guard lk(mu_);
    // Recorded before the password is checked, so Logins() also holds attempts that go on to fail
    // there. The mode is copied out under the same lock, and the rest runs without it.
    logins_.push_back(LoginSeen{k, iv, *li, uuid});
    mode = loginMode_;
  }
  std::optional<User> found = cloud_.FindUser(li->value("U", ""), li->value("P", ""));
  // A wrong password is answered before the mode is looked at, so the odd replies below go to
  // valid users only.
  if (!found) return Reply::Failure(kCodeBadPassword, "wrong user name or password", "用户名或密码错误");

  std::string token = EncodeJson(Json{{"AccessKey", found->AccessKey}, {"SecretKey", found->SecretKey}});
  std::string key = k;
  // Four modes answer at once with a broken envelope. WrongKey, NotJson and EmptyToken change the
  // key or the token and go on to the sealing below, so the client fails at a later step:
  // decrypting, parsing or using the keys.
  switch (mode) {
    case LoginMode::Normal:
      break;
    case LoginMode::EmptyEnvelope:
      return Reply::Raw(200, "{}", "application/json");
    case LoginMode::NoContent:
      return Reply::Ok(nullptr);
    case LoginMode::EmptyData:
      return Reply::Ok(Json{{"Data", ""}});
    case LoginMode::BadBase64:
      return Reply::Ok(Json{{"Data", "%%%not base64%%%"}});
    case LoginMode::WrongKey:
      key = std::string(16, 'f');
      break;
    case LoginMode::NotJson:
      token = "AccessKey=" + found->AccessKey + "; SecretKey=" + found->SecretKey;
      break;
    case LoginMode::EmptyToken:
      token = R"({"AccessKey":"","SecretKey":""})";
      break;
  }
  // Both K and the WrongKey replacement are 16 bytes long and the IV was checked above, so the
  // length test in aesCbc passes.
  auto sealed = aesCbc(true, key, iv, token);
  return Reply::Ok(Json{{"Data", base64Encode(*sealed)}});
}

Reply Service::accountInfo(const Call& c) {
  Json j = Json::object();
  j["UserId"] = c.Caller->UserId;
  j["UUID"] = "uuid-" + std::to_string(c.Caller->UserId);
  j["UserName"] = c.Caller->Username;
  j["UserNick"] = "Nick " + c.Caller->Username;
  std::lock_guard lk(mu_);
  // Adds up the whole tree, whoever owns the nodes. The maximum reported is 2^40 bytes, or 1 TiB.
  int64_t used = 0;
  for (const auto& [id, n] : tree_.All()) used += n.Size();
  j["SpaceInfo"] = Json{{"Max", int64_t{1} << 40}, {"Used", used}};
  return Reply::Ok(j);
}

// ---- reads ------------------------------------------------------------------

Reply Service::metadata(const Call& c, bool library) {
  auto id = num(c.Param("FileId"));
  if (!id) return badRequest("FileId");
  std::string rel = c.Param("RelativePath");
  std::lock_guard lk(mu_);
  const Node* n = find(*id);
  size_t start = 0;
  // Walks RelativePath one name at a time from FileId. For "a/b" the first turn takes "a" and
  // moves start to 2, and the second takes "b" and moves it to 3, the end. A name that is not
  // found leaves n null and stops the walk.
  while (n != nullptr && start < rel.size()) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? rel.size() : slash + 1;
    // Empty parts are skipped, so "/a//b/" leads to the same node as "a/b", and an empty path
    // stays at FileId.
    if (!part.empty()) n = child(n->Id, part);
  }
  if (n == nullptr) return noSuchFile();
  if (n->Denied) return noPermission();
  Json j = Json::object();
  j["Metadata"] = fileInfo(*n);
  j["PathStack"] = pathStack(*n);
  if (!library && c.Param("Verbose") == "1") {
    j["Verbose"] = Json{{"InOrganization", Json{{"OrganizationFileId", n->Id}, {"OrganizationId", 77}}}};
  }
  return Reply::Ok(j);
}

Reply Service::permission(const Call& c) {
  auto id = num(c.Param("FileId"));
  if (!id) return badRequest("FileId");
  std::lock_guard lk(mu_);
  const Node* n = find(*id);
  if (n == nullptr) return noSuchFile();
  // A denied node still gets a successful reply, with EffectiveAccess false; the other read
  // handlers that test Denied answer with a failure instead.
  bool ok = !n->Denied;
  std::string flags = c.Param("Flags");
  for (size_t start = 0; ok && start <= flags.size();) {
    size_t comma = flags.find(',', start);
    std::string f = flags.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A node without a Granted set allows any flag. With one, all the flags asked for must be in
    // it, and the first that is not settles the answer.
    if (n->Granted && !n->Granted->contains(f)) ok = false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Reply::Ok(Json{{"EffectiveAccess", ok}});
}

// One entry of the lighter listing; the subtree listing adds the parent id.
static Json lightItem(const Node& n, bool needHash) {
  Json j = Json::object();
  j["FileId"] = n.Id;
  j["UserId"] = n.UserId;
  j["FileName"] = n.Name;
  j["VersionId"] = n.VersionId();
  j["FileSize"] = n.Size();
  j["FileType"] = n.Type;
  j["CreateTime"] = n.CreateTime;
  j["LastModifyTime"] = n.ModifyTime;
  // The member is there either way, but empty unless the caller asked for hashes with NeedHash=1.
  j["Hash"] = needHash ? n.Hash() : "";
  j["UploadTime"] = n.Versions.empty() ? 0 : n.Versions.back().CreateTime;
  j["RowUpdatedAt"] = n.RowUpdatedAt;
  return j;
}

// kind: 0 the listing, 1 the lighter listing, 2 the library listing, 3 an
// organisation's listing.
Reply Service::list(const Call& c, int kind) {
  auto id = num(c.Param("FileId"));
  if (!id) return badRequest("FileId");
  // An organisation's listing has to name a numeric OrgId, but the value does not affect the
  // result: the folder alone decides what is listed.
  if (kind == 3 && !num(c.Param("OrgId"))) return badRequest("OrgId");
  bool needHash = c.Param("NeedHash") == "1";
  std::lock_guard lk(mu_);
  const Node* dir = find(*id);
  if (dir == nullptr) return noSuchFile();
  if (dir->Denied) return noPermission();
  const std::string key = listingKey("list", kind, *id, needHash, c, HashMethod());
  // Looked up after the checks above, so a missing or denied folder is refused even if a reply for
  // it was kept. The pointer leads into listings_ and is used before the lock goes.
  if (const std::string* kept = keptListing(key)) return Reply::Raw(200, *kept, "application/json");
  std::vector<const Node*> all = tree_.Children(*id);
  Json items = Json::array();
  for (const Node* n : page(all, c)) {
    if (kind == 0 || kind == 3) {
      items.push_back(fileInfo(*n));
      continue;
    }
    if (kind == 1) {
      items.push_back(lightItem(*n, needHash));
      continue;
    }
    Json j = Json::object();
    j["FileId"] = n->Id;
    j["UserId"] = n->UserId;
    j["FileName"] = n->Name;
    j["FileSize"] = n->Size();
    j["FileType"] = n->Type;
    j["VersionId"] = n->VersionId();
    j["IsFolder"] = n->Type != 0;
    j["IsShared"] = false;
    j["LastModifyTime"] = n->ModifyTime;
    j["CreateTime"] = n->CreateTime;
    j["IsCollected"] = false;
    j["UploadTime"] = n->Versions.empty() ? 0 : n->Versions.back().CreateTime;
    j["RowUpdatedAt"] = n->RowUpdatedAt;
    items.push_back(j);
  }
  Json out = Json::object();
  // Counts all children, not those on the page: with 250 children and Limit=100 the total is 250
  // and the list holds 100. The lighter and library listings have no total.
  if (kind == 0 || kind == 3) out["TotalCount"] = all.size();
  out["PathStack"] = listingStack(*dir);
  out["List"] = std::move(items);
  return keepListing(key, Reply::Ok(std::move(out)));
}

Reply Service::subtree(const Call& c) {
  auto id = num(c.Param("ParentFileId"));
  if (!id) return badRequest("ParentFileId");
  bool needHash = c.Param("NeedHash") == "1";
  std::lock_guard lk(mu_);
  const Node* dir = find(*id);
  if (dir == nullptr) return noSuchFile();
  if (dir->Denied) return noPermission();
  // Light items do not name the hash algorithm, so the method is left empty in the key and a kept
  // reply outlives a change of data source.
  const std::string key = listingKey("subtree", 0, *id, needHash, c, "");
  if (const std::string* kept = keptListing(key)) return Reply::Raw(200, *kept, "application/json");
  std::vector<const Node*> all;
  // Collects depth first, with each folder directly before its own descendants. The walk is held
  // in a std::function because a lambda cannot call itself by name.
  std::function<void(int64_t)> walk = [&](int64_t parent) {
    for (const Node* n : tree_.Children(parent)) {
      all.push_back(n);
      if (n->Type != 0) walk(n->Id);
    }
  };
  walk(*id);
  Json items = Json::array();
  // Paging cuts through the flattened list, so a page may start in the middle of a folder; the
  // parent id on each item lets the client put the tree together again.
  for (const Node* n : page(all, c)) {
    Json j = Json{{"ParentFileId", n->ParentId}};
    j.update(lightItem(*n, needHash));
    items.push_back(j);
  }
  return keepListing(key, Reply::Ok(Json{{"PathStack", listingStack(*dir)}, {"List", std::move(items)}}));
}

const std::string* Service::keptListing(const std::string& key) {
  // Kept replies belong to one generation of the tree. When it has moved on they are all dropped,
  // with no attempt to tell which folders changed. Callers hold mu_.
  if (listingsOf_ != tree_.Generation()) {
    listings_.clear();
    listingBytes_ = 0;
    listingsOf_ = tree_.Generation();
  }
  auto it = listings_.find(key);
  return it == listings_.end() ? nullptr : &it->second;
}

Reply Service::keepListing(const std::string& key, Reply r) {
  // A syncing client asks for the same few pages again and again; one that
  // pages through many folders starts the store afresh now and then, which
  // bounds what it holds.
  constexpr size_t kKeptBytes = 64 << 20;
  // The limit is 64 MiB of reply bodies; keys are not counted. With 60 MiB held, a reply of 10 MiB
  // empties the store and is then kept alone.
  if (listingBytes_ + r.Body.size() > kKeptBytes) {
    listings_.clear();
    listingBytes_ = 0;
  }
  // A body over the limit by itself is sent but not kept. The size is added only if emplace really
  // inserted, so a key already present is not counted twice.
  if (r.Body.size() <= kKeptBytes && listings_.emplace(key, r.Body).second) listingBytes_ += r.Body.size();
  return r;
}

Reply Service::orgList(const Call& c, bool mine) {
  auto limit = num(c.Param("Limit"));
  // Limit is required here, unlike in the other listings. With -1, page() takes everything from
  // the offset on.
  if (!limit || *limit == 0) return badRequest("Limit must be -1 or positive");
  std::lock_guard lk(mu_);
  std::vector<Json> all;
  for (const Json& o : orgs_) {
    // An organisation without an IsJoined member counts as not joined and shows up only in the
    // full list.
    if (!mine || o.value("IsJoined", false)) all.push_back(o);
  }
  return Reply::Ok(Json{{"TotalCount", all.size()}, {"List", page(all, c)}});
}

Reply Service::versions(const Call& c) {
  auto id = num(c.Param("FileId"));
  if (!id) return badRequest("FileId");
  std::lock_guard lk(mu_);
  const Node* n = find(*id);
  if (n == nullptr) return noSuchFile();
  std::vector<Json> all;
  // Versions are appended as they are made, so walking backwards lists the newest first, and
  // Offset=0 with Limit=1 gives the current one.
  for (auto it = n->Versions.rbegin(); it != n->Versions.rend(); ++it) {
    all.push_back(versionJson(*n, *it));
  }
  return Reply::Ok(Json{{"TotalCount", all.size()}, {"List", page(all, c)}});
}

Reply Service::version(const Call& c) {
  auto id = num(c.Param("FileId"));
  auto vid = num(c.Param("VersionId"));
  if (!id || !vid) return badRequest("FileId and VersionId");
  std::lock_guard lk(mu_);
  const Node* n = find(*id);
  if (n == nullptr) return noSuchFile();
  for (const Version& v : n->Versions) {
    if (v.VersionId != *vid) continue;
    return Reply::Ok(versionJson(*n, v));
  }
  // An unknown version of a known file gets the same answer as an unknown file.
  return noSuchFile();
}

Reply Service::objects(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object() || !(*body)["FileList"].is_array()) return badRequest("FileList");
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const Json& id : (*body)["FileList"]) {
    // One element that is not an integer refuses the whole call, whereas an unknown id is just
    // left out below. The reply can thus be shorter than the request and has to be matched by
    // FileId, not by position.
    if (!id.is_number_integer()) return badRequest("FileList holds numbers");
    const Node* n = find(id.get<int64_t>());
    if (n == nullptr) continue;
    out.push_back(Json{{"FileId", n->Id}, {"Hash", n->Hash()}, {"Bucket", "fake-bucket"}});
  }
  return Reply::Ok(out);
}

// ---- changes ----------------------------------------------------------------

Reply Service::rollback(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return badRequest("body");
  int64_t id = body->value("FileId", int64_t{0}), vid = body->value("VersionId", int64_t{0});
  Saving lk(*this);
  const Node* n = find(id);
  if (n == nullptr) return noSuchFile();
  for (const Version& v : n->Versions) {
    if (v.VersionId != vid) continue;
    // Rolling back appends and removes nothing: versions 1 and 2 rolled back to 1 become 1, 2 and
    // a new 3 with the content of 1. The copy is made before Edit and push_back, which may move
    // the vector that v refers into.
    Version copy = v;
    copy.VersionId = tree_.NewVersionId();
    copy.CreateTime = now();
    tree_.Edit(id).Versions.push_back(copy);
    save();
    return Reply::Ok();
  }
  return noSuchFile();
}

Reply Service::mkdir(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return badRequest("body");
  int64_t parent = body->value("ParentFileId", int64_t{0});
  std::string name = body->value("FileName", "");
  if (name.empty() || name.find('/') != std::string::npos) return badRequest("FileName");
  Saving lk(*this);
  const Node* p = find(parent);
  if (p == nullptr || p->Type == 0) return noSuchFile();
  if (p->Denied) return noPermission();
  if (child(parent, name) != nullptr) return Reply::Failure(kCodeExists, "file exists", "文件已存在");
  Node n;
  n.Id = tree_.NewId();
  n.ParentId = parent;
  n.UserId = c.Caller->UserId;
  n.Name = name;
  n.Type = 1;
  n.CreateTime = n.RowUpdatedAt = now();
  // The client may set the modification time of a new folder; the creation and row times are the
  // service's own.
  n.ModifyTime = body->contains("SetLastModifyTime") ? body->value("SetLastModifyTime", int64_t{0}) : now();
  tree_.Put(n);
  save();
  return Reply::Ok(Json{{"Metadata", fileInfo(n)}, {"PathStack", pathStack(n)}});
}

Reply Service::move(const Call& c, bool copy) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object() || !body->contains("Source") || !body->contains("Target")) {
    return badRequest("Source and Target");
  }
  // A move must carry Rename, though it may be empty, which keeps the name. A copy ignores it and
  // takes the source's name.
  if (!copy && !body->contains("Rename")) return badRequest("Rename");
  int64_t src = body->value("Source", int64_t{0}), dst = body->value("Target", int64_t{0});
  std::string rename = copy ? "" : body->value("Rename", "");
  Saving lk(*this);
  const Node* s = find(src);
  const Node* t = find(dst);
  if (s == nullptr || t == nullptr || t->Type == 0 || src == kRootId) return noSuchFile();
  if (s->Denied || t->Denied) return noPermission();
  if (s->EditLock && s->EditLock->Owner != c.Caller) return Reply::Failure(kCodeLocked, "file locked", "文件已锁定");
  std::string name = rename.empty() ? s->Name : rename;
  const Node* clash = child(dst, name);
  // A move to the folder and name the node already has finds the node itself, which is not a
  // clash.
  if (clash != nullptr && clash != s) return Reply::Failure(kCodeExists, "file exists", "文件已存在");
  // Climbs from the target to the root and refuses if the source is on the way. Moving /a into
  // /a/b meets b, then a, and stops. For copies this also keeps dup from copying into the folder
  // it is reading.
  for (const Node* p = t; p != nullptr; p = p->Id == kRootId ? nullptr : find(p->ParentId)) {
    if (p->Id == src) return badRequest("cannot move a folder into itself");
  }
  if (!copy) {
    tree_.Modify(src, [&](Node& n) {
      n.ParentId = dst;
      n.Name = name;
      n.RowUpdatedAt = now();
    });
    save();
    // Looked up again after Modify, as s may no longer be valid and the reply has to show the new
    // parent and name.
    const Node& n = *find(src);
    return Reply::Ok(Json{{"Metadata", fileInfo(n)}, {"PathStack", pathStack(n)}});
  }
  std::function<void(int64_t, int64_t, const std::string&)> dup = [&](int64_t from, int64_t parent,
                                                                       const std::string& nm) {
    // The copy takes over versions, with their ids, and the key binding, but gets a new id and no
    // edit lock. Contents are shared through the versions' paths.
    Node n = *find(from);
    n.Id = tree_.NewId();
    n.ParentId = parent;
    n.Name = nm;
    n.EditLock.reset();
    tree_.Put(n);
    // Ids and names are copied out before the recursion, because the Put calls in it change the
    // tree that the child pointers come from.
    std::vector<std::pair<int64_t, std::string>> kids;
    for (const Node* k : tree_.Children(from)) {
      if (k->Id != n.Id) kids.emplace_back(k->Id, k->Name);
    }
    for (const auto& [id, kn] : kids) dup(id, n.Id, kn);
  };
  dup(src, dst, name);
  save();
  return Reply::Ok();
}

Reply Service::remove(const Call& c) {
  auto pairs = form(c);
  if (!pairs) return badRequest("malformed form");
  auto id = num(formValue(*pairs, "FileId"));
  if (!id) return badRequest("FileId");
  Saving lk(*this);
  const Node* n = find(*id);
  if (n == nullptr || *id == kRootId) return noSuchFile();
  if (n->Denied) return noPermission();
  if (n->EditLock && n->EditLock->Owner != c.Caller) return Reply::Failure(kCodeLocked, "file locked", "文件已锁定");
  // Read before Drop, after which n must not be used.
  int64_t parent = n->ParentId;
  tree_.Drop(*id);
  Node& p = tree_.Edit(parent);
  p.RowUpdatedAt = now();
  save();
  // A test can replace the content of the reply; the node has been deleted all the same.
  if (deleteContent_) return Reply::Ok(*deleteContent_);
  return Reply::Ok(Json{{"ParentFolderId", parent}, {"ParentFolderUpdatedAt", p.RowUpdatedAt}});
}

Reply Service::lockInfo(const Call& c) {
  auto id = num(c.Param("FileId"));
  if (!id) return badRequest("FileId");
  std::lock_guard lk(mu_);
  const Node* n = find(*id);
  if (n == nullptr) return noSuchFile();
  Json j = Json::object();
  j["FileId"] = n->Id;
  j["VersionId"] = n->VersionId();
  // Without a lock the reply has just the two ids, so the client sees that from the missing Type
  // and the rest.
  if (n->EditLock) {
    j["Type"] = n->EditLock->Type;
    j["UserName"] = n->EditLock->Owner ? n->EditLock->Owner->Username : "";
    j["DeviceInfo"] = Json{{"Name", "fake-device"}, {"DevUuid", n->EditLock->DevUuid}};
    j["IsSelf"] = n->EditLock->Owner == c.Caller ? 1 : 0;
    j["Msg"] = "locked";
  }
  return Reply::Ok(j);
}

Reply Service::lock(const Call& c, bool unlock) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return badRequest("body");
  int64_t id = body->value("FileId", int64_t{0});
  std::string type = body->value("Type", "");
  // A plain lock, not a Saving: the change is not waited for and goes to disk with the next save
  // or when the service is destroyed.
  std::lock_guard lk(mu_);
  if (find(id) == nullptr) return noSuchFile();
  Node& n = tree_.Edit(id);
  bool force = body->value("IsForce", 0) == 1;
  // Someone else's lock stops both calls, and IsForce helps only when unlocking. The owner may
  // lock again, which replaces the lock, and unlocking a file that has none succeeds.
  if (n.EditLock && n.EditLock->Owner != c.Caller && !(unlock && force)) {
    return Reply::Failure(kCodeLocked, "file locked", "文件已锁定");
  }
  if (unlock) {
    n.EditLock.reset();
    return Reply::Ok();
  }
  // Expire has to be present, but its value is not stored, and the lock does not run out by
  // itself.
  if (!body->contains("Expire")) return badRequest("Expire");
  n.EditLock = Lock{type, c.Caller, c.Header("S-Cid")};
  return Reply::Ok(Json{{"FileId", n.Id}, {"VersionId", n.VersionId()}});
}

// ---- per-file keys ------------------------------------------------------------

std::pair<std::string, Service::Key_> Service::issueKey() {
  // Half of the 32 random bytes become the plain key and the other half a label that plays the
  // wrapped form; the label is not computed from the key. Callers hold mu_, as the id is taken
  // from the number of keys so far.
  unsigned char raw[32];
  Assert(RAND_bytes(raw, sizeof raw) == 1, "fakecloud: RAND_bytes");
  // The plain text is 32 characters: the AES key, then the IV.
  Key_ k{hex(raw, 16), "wrapped:" + hex(raw + 16, 16)};
  std::string id = "fake-key-" + std::to_string(keys_.size() + 1);
  keys_[id] = k;
  return {id, k};
}

Reply Service::newKey(const Call&) {
  std::lock_guard lk(mu_);
  auto [id, k] = issueKey();
  // The key belongs to no file yet; decryptKey refuses it until bindKey has tied it to one.
  return Reply::Ok(Json{{"KeyId", id}, {"PlainText", k.plain}, {"CipherText", k.cipher}});
}

namespace {
struct KeyRequest {
  int64_t fileId = 0;
  std::string keyId, cipher;
};
std::optional<KeyRequest> keyRequest(const Call& c) {
  auto body = ParseJson(c.Body);
  // A missing member turns into null when indexed and fails its type test, so absent and wrongly
  // typed fields are refused alike.
  if (!body || !body->is_object() || !(*body)["FileId"].is_number_integer() || !(*body)["KeyId"].is_string() ||
      !(*body)["CipherText"].is_string()) {
    return std::nullopt;
  }
  return KeyRequest{(*body)["FileId"].get<int64_t>(), (*body)["KeyId"], (*body)["CipherText"]};
}
}  // namespace

// Only the key the file is bound to is given back, as a key service does.
Reply Service::decryptKey(const Call& c) {
  auto r = keyRequest(c);
  if (!r) return badRequest("FileId, KeyId and CipherText");
  std::lock_guard lk(mu_);
  const Node* n = find(r->fileId);
  if (n == nullptr) return noSuchFile();
  auto k = keys_.find(r->keyId);
  // The request has to match twice: the file must be bound to this id and cipher text, and the
  // issued key of that id must have the same cipher text.
  if (n->KeyId != r->keyId || n->EncryptionKey != r->cipher || k == keys_.end() || k->second.cipher != r->cipher) {
    return Reply::Failure(kCodeInvalidParam, "the key is not the file's", "密钥不匹配");
  }
  return Reply::Ok(Json{{"KeyId", r->keyId}, {"PlainText", k->second.plain}});
}

Reply Service::bindKey(const Call& c) {
  auto r = keyRequest(c);
  if (!r) return badRequest("FileId, KeyId and CipherText");
  std::lock_guard lk(mu_);
  if (find(r->fileId) == nullptr) return noSuchFile();
  auto k = keys_.find(r->keyId);
  // Only a key this service issued, with its own cipher text, can be bound. Binding replaces the
  // pair the file had before.
  if (k == keys_.end() || k->second.cipher != r->cipher) return Reply::Failure(kCodeInvalidParam, "unknown key", "");
  Node& n = tree_.Edit(r->fileId);
  n.KeyId = r->keyId;
  n.EncryptionKey = r->cipher;
  return Reply::Ok();
}

Service::Sealed_ Service::seal(const std::string& plain) {
  Sealed_ out;
  {
    // The lock covers issuing the key alone; encrypting and storing run without it, and AddContent
    // needs none.
    std::lock_guard lk(mu_);
    auto [id, k] = issueKey();
    out.keyId = id;
    out.key = k;
  }
  // Characters 0 to 15 of the plain text are the AES key and 16 to 31 the IV, used as characters
  // and not decoded from hex.
  auto sealed = aesCbc(true, out.key.plain.substr(0, 16), out.key.plain.substr(16, 16), plain);
  Assert(sealed.has_value(), "fakecloud: cannot encrypt a content");
  // Hash and size describe the encrypted bytes, since those are what the store holds: a plain text
  // of 20 bytes is recorded as 32.
  out.hash = HashOf(*sealed);
  out.size = static_cast<int64_t>(sealed->size());
  AddContent(out.hash, std::move(*sealed));
  return out;
}

int64_t Service::AddEncryptedFile(int64_t parent, const std::string& name, const std::string& plain) {
  const Sealed_ s = seal(plain);
  const int64_t id = AddFile(parent, name, s.size, s.hash);
  // The key is bound in a second locked step, so for a moment other threads can see the file
  // without one.
  Update(id, [&](Node& n) {
    n.KeyId = s.keyId;
    n.EncryptionKey = s.key.cipher;
  });
  return id;
}

int64_t Service::AddEncryptedVersion(int64_t fileId, const std::string& plain) {
  const Sealed_ s = seal(plain);
  const int64_t version = AddVersion(fileId, s.size, s.hash);
  // A file has one key pair for all its versions, so the new version's key takes the place of the
  // old one, and decryptKey answers for the new key from then on.
  Update(fileId, [&](Node& n) {
    n.KeyId = s.keyId;
    n.EncryptionKey = s.key.cipher;
  });
  return version;
}

// ---- uploads ----------------------------------------------------------------

Reply Service::PutFile(const Call& c, int64_t parent, const std::string& name, const std::string& hash,
                       bool overwrite, int64_t modTime) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return badRequest("FileName");
  Saving lk(*this);
  std::string content = contentFile(hash);
  int64_t size = fileSize(content);
  // The upload itself comes earlier: its content must already be stored under this hash, and the
  // size is taken from that file, not from the client.
  if (size < 0) return Reply::Failure(403510, "content not found in storage", "");
  // The id stays 0 until the checks have passed, so a refused call uses up no version id.
  Version version{0, size, hash, now(), content};
  const Node* p = find(parent);
  if (p == nullptr || p->Type == 0) return noSuchFile();
  if (p->Denied) return noPermission();
  // A modTime of 0 means that none was given.
  int64_t t = modTime != 0 ? modTime : now();
  if (const Node* existing = child(parent, name); existing != nullptr) {
    // Overwriting works for files only; a folder of that name is a clash even when overwrite is
    // set.
    if (!overwrite || existing->Type != 0) return Reply::Failure(kCodeExists, "file exists", "文件已存在");
    Node& n = tree_.Edit(existing->Id);
    version.VersionId = tree_.NewVersionId();
    n.Versions.push_back(version);
    // The new content is not under the old key; an encrypted upload binds
    // its own.
    n.KeyId.clear();
    n.EncryptionKey.clear();
    n.ModifyTime = t;
    n.RowUpdatedAt = now();
    save();
    return Reply::Ok(Json{{"Metadata", fileInfo(n)}, {"PathStack", pathStack(n)}});
  }
  Node n;
  n.Id = tree_.NewId();
  n.ParentId = parent;
  // A call without a user is accounted to user 1, the owner the constructor gives the root.
  n.UserId = c.Caller ? c.Caller->UserId : 1;
  n.Name = name;
  n.Type = 0;
  n.CreateTime = n.RowUpdatedAt = now();
  n.ModifyTime = t;
  version.VersionId = tree_.NewVersionId();
  n.Versions.push_back(version);
  tree_.Put(n);
  save();
  return Reply::Ok(Json{{"Metadata", fileInfo(n)}, {"PathStack", pathStack(n)}});
}

// ---- persistence --------------------------------------------------------------

namespace {
// The changes the calling thread's Saving waits for: the service and the
// count of its changes.
struct SaveTicket {
  // Tells whose ticket it is, as one thread may work with several services; a Saving picks up only
  // a ticket of its own.
  const Service* service = nullptr;
  uint64_t count = 0;
};
// Passes the number from save() to the Saving destructor without a parameter; both run on the
// thread that makes the change, so no lock is needed.
thread_local SaveTicket tTicket;
}  // namespace

void Service::save() {
  // Called with mu_ held. Within a WriteBatch no ticket is made, so the Saving does not wait, and
  // the changes stay marked in the tree until the batch ends.
  if (batchThreads_.contains(std::this_thread::get_id())) return;
  if (!tree_.HasChanges()) return;
  tTicket = SaveTicket{this, ++wanted_};
}

Service::Saving::~Saving() {
  // The lock has to go first, because awaitSaved takes mu_ itself to collect the changes. It also
  // lets other threads add changes that the same write can carry.
  lk_.unlock();
  if (tTicket.service != &s_) return;
  const uint64_t ticket = tTicket.count;
  // Cleared so that a later Saving on this thread that changes nothing, such as a refused call,
  // does not wait on an old number.
  tTicket = SaveTicket{};
  s_.awaitSaved(ticket);
}

void Service::awaitSaved(uint64_t ticket) {
  std::unique_lock lk(saveMu_);
  // One thread writes for all that wait. If tickets 5, 6 and 7 are waiting and the writer collects
  // when wanted_ is 7, saved_ becomes 7 and all three return. A change made after the collecting
  // has a higher number, so its thread loops and writes next or waits again.
  while (saved_ < ticket) {
    if (writing_) {
      savedCv_.wait(lk);
      continue;
    }
    writing_ = true;
    // saveMu_ is released before mu_ is taken and during the write, so the two are not held
    // together and new tickets can queue while the disk is busy.
    lk.unlock();
    Tree::Changes changes;
    uint64_t upTo = 0;
    {
      std::lock_guard tl(mu_);
      changes = tree_.TakeChanges();
      // Read in the same locked section as the changes, so the number covers exactly what was
      // taken. Read later, it could count a change that is not in this write.
      upTo = wanted_;
    }
    if (Error e = tree_.Write(changes)) {
      // What was not written stays marked and goes with the next change.
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      std::lock_guard tl(mu_);
      tree_.Remark(changes);
    }
    lk.lock();
    writing_ = false;
    // Moves on after a failed write as well, so callers are not held up by a disk that refuses;
    // the failure is printed and the changes are marked again.
    saved_ = std::max(saved_, upTo);
    // Waiters hold different tickets, so all are woken and each checks its own.
    savedCv_.notify_all();
  }
}

Service::WriteBatch::WriteBatch(Service& s) : s_(s) {
  std::lock_guard lk(s_.mu_);
  // From here on save() does nothing on this thread, so a long run of changes ends in one write.
  // Other threads save as usual, and their writes may take along what the batch has changed so
  // far.
  s_.batchThreads_.insert(std::this_thread::get_id());
}

Service::WriteBatch::~WriteBatch() {
  Saving lk(s_);
  // Must come before save(), which would otherwise still see the thread in a batch and make no
  // ticket. Erasing through the iterator takes out one entry only. The Saving above then waits for
  // the write when the destructor ends.
  s_.batchThreads_.erase(s_.batchThreads_.find(std::this_thread::get_id()));
  s_.save();
}

// ---- changes by path ----------------------------------------------------------

namespace {
// The components of a root-relative path; nothing when one is not a name.
std::optional<std::vector<std::string>> components(const std::string& path) {
  // "/a//b/" gives a and b, and "" or "/" gives an empty list, meaning the root. A part "." or
  // "..", or one with a backslash or a NUL byte, refuses the whole path.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "." || part == ".." || part.find('\\') != std::string::npos || part.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (!part.empty()) out.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}
}  // namespace

std::optional<int64_t> Service::Lookup(const std::string& path) const {
  auto parts = components(path);
  // A malformed path reads the same as one that does not exist; an empty one finds the root.
  if (!parts) return std::nullopt;
  std::lock_guard lk(mu_);
  int64_t id = kRootId;
  for (const std::string& p : *parts) {
    const Node* n = child(id, p);
    if (n == nullptr) return std::nullopt;
    id = n->Id;
  }
  return id;
}

void Service::touch(int64_t id) {
  // Callers hold mu_ and call save() afterwards. An unknown id is passed over, since Edit needs an
  // existing node.
  if (find(id) != nullptr) tree_.Edit(id).RowUpdatedAt = now();
}

Result<int64_t> Service::mkdirPath(const std::string& path, int64_t userId) {
  auto parts = components(path);
  if (!parts) return Fail("bad path: " + path);
  int64_t id = kRootId;
  for (const std::string& p : *parts) {
    // Walks down and makes what is missing. Callers hold mu_ and do the save. Below a new folder
    // there is nothing to clash with, so a file in the way is met before anything has been made,
    // and a failure leaves the tree as it was.
    if (const Node* n = child(id, p)) {
      if (n->Type == 0) return Fail("a file is in the way: " + p);
      id = n->Id;
      continue;
    }
    Node n;
    n.Id = tree_.NewId();
    n.ParentId = id;
    n.UserId = userId;
    n.Name = p;
    n.Type = 1;
    n.CreateTime = n.ModifyTime = n.RowUpdatedAt = now();
    tree_.Put(n);
    touch(id);
    id = n.Id;
  }
  return id;
}

Result<int64_t> Service::MkdirPath(const std::string& path, int64_t userId) {
  Saving lk(*this);
  auto id = mkdirPath(path, userId);
  save();
  return id;
}

Result<int64_t> Service::PutPath(const std::string& path, const std::string& hash, int64_t userId) {
  auto parts = components(path);
  if (!parts || parts->empty()) return Fail("bad path: " + path);
  std::string content = contentFile(hash);
  int64_t size = fileSize(content);
  if (size < 0) return Fail("no content " + hash);
  std::string name = parts->back();
  // What comes before the last slash is the folder: "a/b.txt" gives "a", and "b.txt" gives "",
  // which mkdirPath takes as the root.
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  Saving lk(*this);
  auto parent = mkdirPath(dir, userId);
  if (!parent) return parent;
  Version v{tree_.NewVersionId(), size, hash, now(), content};
  if (const Node* existing = child(*parent, name)) {
    if (existing->Type != 0) return Fail("a folder is in the way: " + path);
    // An existing file keeps its id and its older versions and gets this content as the newest, so
    // writing the same path again builds up a history.
    Node& n = tree_.Edit(existing->Id);
    n.Versions.push_back(v);
    n.ModifyTime = n.RowUpdatedAt = now();
    touch(*parent);
    save();
    return n.Id;
  }
  Node n;
  n.Id = tree_.NewId();
  n.ParentId = *parent;
  n.UserId = userId;
  n.Name = name;
  n.Type = 0;
  n.CreateTime = n.ModifyTime = n.RowUpdatedAt = now();
  n.Versions.push_back(v);
  tree_.Put(n);
  touch(*parent);
  save();
  return n.Id;
}

Error Service::RemovePath(const std::string& path) {
  auto id = Lookup(path);
  if (!id || *id == kRootId) return Error("no such entry: " + path);
  Saving lk(*this);
  // Lookup took and released mu_ by itself, so the node may have gone before the guard took the
  // lock and has to be looked up again.
  const Node* n = find(*id);
  if (n == nullptr) return Error("no such entry: " + path);
  int64_t parent = n->ParentId;
  tree_.Drop(*id);
  touch(parent);
  save();
  return {};
}

Error Service::MovePath(const std::string& from, const std::string& to, int64_t userId) {
  auto src = Lookup(from);
  auto parts = components(to);
  if (!src || *src == kRootId) return Error("no such entry: " + from);
  if (!parts || parts->empty()) return Error("bad path: " + to);
  std::string name = parts->back();
  std::string dir = to.substr(0, to.rfind('/') == std::string::npos ? 0 : to.rfind('/'));
  Saving lk(*this);
  // Missing folders on the way to the target are made, owned by userId.
  auto parent = mkdirPath(dir, userId);
  if (!parent) return parent.error();
  // Any entry of that name refuses the move, the source itself included; nothing is overwritten.
  if (child(*parent, name) != nullptr) return Error("the target exists: " + to);
  for (const Node* p = find(*parent); p != nullptr; p = p->Id == kRootId ? nullptr : find(p->ParentId)) {
    if (p->Id == *src) return Error("cannot move a folder into itself");
  }
  // The old parent is marked before the move, while the node still knows it; the new one follows
  // below.
  touch(find(*src)->ParentId);
  tree_.Modify(*src, [&](Node& n) {
    n.ParentId = *parent;
    n.Name = name;
    n.RowUpdatedAt = now();
  });
  touch(*parent);
  save();
  return {};
}

}  // namespace orvane::fakecloud
