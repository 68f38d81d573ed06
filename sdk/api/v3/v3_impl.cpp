/*
 * Turns each client operation into an HTTP request built from the shared session, and the reply
 * into a typed result or an error. Signed operations read the token from a session snapshot, while
 * the server-key fetch and the login go out unsigned because they run before a token exists. A
 * login changes the stored session only at its last step, and later snapshots then carry the new
 * token. The builder gathers settings without checking them; its final step fills in an identity,
 * assembles the session and, for a password client, logs in before handing the client out.
 */
#include "sdk/api/v3/v3_impl.h"

#include <uuid/uuid.h>

#include "libs/hash/random.h"
#include "libs/ostype/ostype.h"
#include "sdk/api/v3/crypto.h"
#include "sdk/digest.h"
#include "sdk/errors.h"

namespace orvane::sdk::v3 {

namespace {

constexpr const char* kWarnMetadata = "fail to get file metadata: %v";
// Shared by the listing calls and by HaveFilePermission, so the log text alone does not tell which
// endpoint failed.
constexpr const char* kWarnList = "fail to list metadata: %v";
constexpr const char* kWarnOrgList = "fail to query org-list: %v";

// The login's result, as the service encrypts it.
struct TokenRecord {
  // Login rejects the record if either key is empty, so a half-filled pair never reaches the
  // session.
  std::string AccessKey;
  std::string SecretKey;
};
ORVANE_JSON(TokenRecord, AccessKey, SecretKey)

struct PermissionContent {
  // Starts as false, so a record that nothing has filled in denies access.
  bool EffectiveAccess = false;
};
ORVANE_JSON(PermissionContent, EffectiveAccess)

struct FileObjectInfoInput {
  std::vector<int64_t> FileList;
};
ORVANE_JSON(FileObjectInfoInput, FileList)

struct VersionInput {
  int64_t FileId = 0;
  int64_t VersionId = 0;
};
// Declared for both encodings because FileVersion sends this record as the parameters of a GET,
// while FileVersionRollback posts it as a JSON body. A new field has to be added to both lists.
ORVANE_QUERY(VersionInput, FileId, VersionId)
ORVANE_JSON(VersionInput, FileId, VersionId)

struct FileLockQuery {
  int64_t FileId = 0;
};
ORVANE_QUERY(FileLockQuery, FileId)

QueryParams metadataQuery(int64_t fileId, const std::string& relativePath, std::optional<int32_t> verbose) {
  // The id is either the file itself, with an empty relative path, or the root from which the path
  // is followed. Both cases share one endpoint, so they differ only in these values.
  QueryParams q;
  q.Add("FileId", fileId).AddText("RelativePath", relativePath);
  // Tests whether a value is present, not whether it is nonzero: 0 is sent as Verbose=0, and only
  // nullopt leaves the parameter out, as the library calls do.
  if (verbose) q.Add("Verbose", *verbose);
  return q;
}

// Works on its own copy, so the caller's input keeps its limit. A Limit of 0 goes out as -1, while
// 50 or an explicit -1 passes through unchanged.
OrganizationInput orgQuery(OrganizationInput in) {
  // The service reads a limit of 0 as "none"; -1 asks for everything.
  if (in.Limit == 0) in.Limit = -1;
  return in;
}

}  // namespace

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // The text form has 32 hex digits and 4 hyphens, and uuid_unparse_lower adds a terminating NUL:
  // 36 + 1 = 37 bytes.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

v3Impl::v3Impl(Session s) : logger_(libs::NewLogger("API-V3")), session_(std::move(s)) {}

// Failures arrive in two ways. An error from Send is logged if a format was given and then
// returned; an error carried in the reply's envelope is returned without a log line.
Error v3Impl::signedCallNoContent(const Context& ctx, const char* method, const char* path, int bodyType,
                                  std::shared_ptr<Parameter> in, const char* warn) {
  BaseResponse out;
  Request r = newNoSignRequest(session_.Snapshot(), HttpOperation{ctx, method, path, bodyType}, std::move(in),
                               Output(out));
  // The factory leaves the request unsigned, as the login needs. This assignment makes it a signed
  // one, so it must come before Send.
  r.SignHandle = DefaultSignHandle;
  if (Error e = r.Send()) {
    // The format needs exactly one %v, for the error. Callers pass nullptr when the failure should
    // only be returned.
    if (warn != nullptr) logger_.Warningf(warn, e);
    return e;
  }
  return out.Err();
}

// ---- session ----------------------------------------------------------------

bool v3Impl::CanReLogin() { return session_.Snapshot().GrantType == GrantTypePassword; }

void v3Impl::Debug(bool on) {
  session_.Update([&](Session& s) { s.Debug = on; });
}

ClientIdentity v3Impl::ExtractClientIdentity() { return session_.Snapshot().ClientIdentity; }

// The pair can be given to ResetToken or to the builder's WithAccessToken, so a client can
// continue without a new login.
AccessToken v3Impl::ExtractToken() { return session_.Snapshot().AccessToken; }

// Token and UUID are changed within a single Update. An empty clientUUID means "keep the present
// one"; a new one also changes the verification value that the next Login computes.
void v3Impl::ResetToken(const AccessToken& token, const std::string& clientUUID) {
  session_.Update([&](Session& s) {
    s.AccessToken = token;
    if (!clientUUID.empty()) s.ClientIdentity.ClientUUID = clientUUID;
  });
}

void v3Impl::SetLanguage(const std::string& tag) {
  session_.Update([&](Session& s) { s.Language = tag; });
  // The session holds this client's language, while this call sets it in the sdk outside the
  // client. The qualifier is needed: a bare SetLanguage would name this method and recurse.
  sdk::SetLanguage(tag);
}

void v3Impl::SetSpeedLimit(uint64_t upload, uint64_t download) {
  // The snapshot's pointer leads to the same limiter the session holds, so no Update is needed. A
  // limiter that was given to several clients changes for all of them. Without a limiter the call
  // does nothing.
  std::shared_ptr<sdk::SpeedLimiter> limiter = session_.Snapshot().SpeedLimiter;
  if (limiter) limiter->SetLimit(upload, download);
}

void v3Impl::SetUserAgent(const std::string& text) {
  session_.Update([&](Session& s) { s.HttpHeader["User-Agent"] = text; });
}

// ---- login ------------------------------------------------------------------

Result<std::string> v3Impl::SeverKey() { return serverKey(Background()); }

// Sent unsigned because Login needs the key before it has a token. The result is PEM text, which
// Login parses; the session is not touched.
Result<std::string> v3Impl::serverKey(const Context& ctx) {
  Reply<ServerKeyContent> out;
  Request r = newNoSignRequest(session_.Snapshot(), HttpOperation{ctx, "GET", "/open-info/server-key"},
                               nullptr, Output(out));
  if (Error e = r.Send()) {
    logger_.Warningf("fail to get server-key: %v", e);
    return Fail(e);
  }
  return out.Content.Key;
}

// Fetches the server's RSA key, encrypts a fresh AES key and IV with it, sends the credentials
// under AES, and decrypts the returned token with the same AES pair. The session is written only
// at the end, so a failure at any step leaves the earlier token in place.
Error v3Impl::Login(const Context& ctx) {
  // A private copy, so the credentials, the identity and the login request all come from the same
  // state even if a setter runs meanwhile.
  Session s = session_.Snapshot();
  // Made anew for each login and kept until the reply arrives, since the reply can be decrypted
  // only with the pair that was sent.
  AesKI ki{libs::hash::RandomHex(8), libs::hash::RandomHex(8)};

  auto pem = serverKey(ctx);
  // The prefix is Chinese for "failed to get the public key"; the underlying message follows it.
  if (!pem) return Error::WrapWithMessage(pem.error(), "获取公钥失败: " + pem.error().Message());
  auto key = ParseRsaPublicKeyPem(*pem);
  if (!key) return key.error();

  // RSA can encrypt only less than its key size, so just the small key record goes through it; the
  // login details travel under AES.
  auto wrapped = RsaEncrypt(*key, EncodeJson(Json(ki)));
  if (!wrapped) {
    logger_.Errorf("fail to use rsa to encrypt aes kv: %v", wrapped.error());
    return wrapped.error();
  }
  LoginInfo info;
  info.U = s.Credentials.Username;
  info.P = s.Credentials.Password;
  info.DevInfo.AppId = s.ClientIdentity.ClientID;
  // Sends a lower-case hex HMAC made from the client secret and UUID instead of the secret itself.
  info.DevInfo.Verification = HexLower(HmacSha1(s.ClientIdentity.ClientSecret, s.ClientIdentity.ClientUUID));
  // The service unescapes the form once more than the form writer escapes,
  // so both values are escaped here and again on the wire.
  LoginReq req;
  // Standard Base64 can contain '+', '/' and '='. A '+' becomes %2B here and %252B in the form;
  // two unescapes bring back '+'. With a single escape, the second unescape would turn it into a
  // space.
  req.Data = QueryEscape(Base64Std(*wrapped));
  req.Info = QueryEscape(Base64Std(CbcAesEncrypt(ki.K, ki.I, EncodeJson(Json(info)))));

  Reply<LoginContent> out;
  Request r = newNoSignRequest(s, HttpOperation{ctx, "POST", "/account/login", BodyTypeForm}, Param(req),
                               Output(out));
  if (Error e = r.Send()) {
    logger_.Warningf("fail to login: %v", e);
    return e;
  }
  // A login that hands back no token has not logged in, whatever the
  // envelope says: without this check an empty or content-less reply would
  // leave the client signing with no key at all.
  if (Error e = out.Check(true)) return e;
  // Tested before decoding, so an empty Data is reported as a missing result rather than as a
  // later decryption or JSON failure.
  if (out.Content.Data.empty()) return NewNetworkError(kMissingResult, Error());

  auto cipher = Base64StdDecode(out.Content.Data);
  if (!cipher) {
    logger_.Errorf("response Content.Data is bad form base64");
    return Error("response Content.Data is bad form base64");
  }
  auto plain = CbcAesDecrypt(ki.K, ki.I, *cipher);
  if (!plain) {
    // The Data logged here is still the encrypted text as received, not the token.
    logger_.Errorf("fail to decrypt Content.Data: %v, error: %v", out.Content.Data, plain.error());
    return Error::WrapWithMessage(plain.error(), "fail to decrypt Content.Data: " + plain.error().Message());
  }
  // The plain text is the token itself: neither the log nor the error may
  // carry it, and the JSON parser's messages quote the text they stopped at.
  auto parsed = ParseJson(*plain);
  // Folds a failed parse into the same Result type, so one branch below handles both failures.
  // That branch looks at parsed again only to pick a fixed text: a plain text of "abc" logs 3
  // bytes withheld and "not valid JSON".
  auto token = parsed ? FromJson<TokenRecord>(*parsed) : Result<TokenRecord>(Fail("not JSON"));
  if (!token) {
    std::string why = parsed ? "not a token record" : "not valid JSON";
    logger_.Errorf("fail to unmarshal token: <%v bytes withheld>, error: %v", plain->size(), why);
    return Error("fail to unmarshal token: " + why);
  }
  if (token->AccessKey.empty() || token->SecretKey.empty()) {
    logger_.Errorf("fail to unmarshal token: the token has no keys");
    return Error("fail to unmarshal token: the token has no keys");
  }
  // Writes only the token into the live session. Storing the copy taken at the start would undo
  // any setting changed during the exchange.
  session_.Update([&](Session& live) { live.AccessToken = AccessToken{token->AccessKey, token->SecretKey}; });
  return {};
}

Error v3Impl::Refresh(const Context& ctx) {
  RefreshInput in;
  // Shifting 64 random bits right by 11 leaves 53, the precision of a double, so the division by
  // 2^53 is exact and lies in [0, 1). For example, a raw 2^63 becomes 2^52 / 2^53 = 0.5.
  in.T = static_cast<double>(libs::hash::RandomUint64() >> 11) / static_cast<double>(uint64_t{1} << 53);
  return signedCallNoContent(ctx, "GET", "/account/ping", BodyTypeForm, Param(in), nullptr);
}

Result<v3::AccountInfo> v3Impl::AccountInfo(const Context& ctx) {
  // The v3:: prefix is required, because inside the class the method of the same name hides the
  // type. The same holds for the other calls written this way.
  return signedCall<v3::AccountInfo>(ctx, "GET", "/account/info", BodyTypeForm, nullptr, "client error: %v", true);
}

Result<v3::AppInfo> v3Impl::AppInfo() {
  // The method takes no context, so it runs on the background one and a caller cannot cancel it.
  return signedCall<v3::AppInfo>(Background(), "GET", "/open-info/app", BodyTypeForm, nullptr, "%v", false);
}

// ---- metadata and listings ----------------------------------------------

Result<FileMetadata> v3Impl::FileInfo(const Context& ctx, int64_t fileId, bool verbose) {
  // The flag becomes 1 or 0, so Verbose is sent in either case.
  return signedCall<FileMetadata>(ctx, "GET", "/file/metadata", BodyTypeForm,
                                  Param(metadataQuery(fileId, "", verbose ? 1 : 0)), kWarnMetadata, true);
}

Result<FileMetadata> v3Impl::FileInfoByRelativePath(const Context& ctx, int64_t rootId,
                                                    const std::string& relativePath) {
  return signedCall<FileMetadata>(ctx, "GET", "/file/metadata", BodyTypeForm,
                                  Param(metadataQuery(rootId, relativePath, 0)), kWarnMetadata, true);
}

Result<FileMetadata> v3Impl::LibraryFileInfo(const Context& ctx, int64_t fileId) {
  return signedCall<FileMetadata>(ctx, "GET", "/library/metadata/file", BodyTypeForm,
                                  Param(metadataQuery(fileId, "", std::nullopt)), kWarnMetadata, true);
}

Result<FileMetadata> v3Impl::LibraryFileInfoByRelativePath(const Context& ctx, int64_t rootId,
                                                           const std::string& relativePath) {
  return signedCall<FileMetadata>(ctx, "GET", "/library/metadata/file", BodyTypeForm,
                                  Param(metadataQuery(rootId, relativePath, std::nullopt)), kWarnMetadata, true);
}

Result<bool> v3Impl::HaveFilePermission(const Context& ctx, int64_t fileId,
                                        const std::vector<FilePermission>& permissions) {
  std::string flags;
  // Joins the permissions with commas and no trailing one: "p1", "p2", "p3" give "p1,p2,p3", and
  // an empty list gives an empty string.
  for (size_t i = 0; i < permissions.size(); ++i) flags += (i == 0 ? "" : ",") + permissions[i];
  QueryParams q;
  q.AddText("Flags", flags).Add("FileId", fileId);
  auto out = signedCall<PermissionContent>(ctx, "GET", "/inspector/file-permission", BodyTypeForm, Param(q), kWarnList,
                                           true);
  // A Result that tests true says only that the call worked. The answer is the bool inside it, so
  // callers must check both to tell a denial from a failure.
  if (!out) return Fail(out.error());
  return out->EffectiveAccess;
}

Result<v3::FileList> v3Impl::FileList(const Context& ctx, const FileListOp& op) {
  return signedCall<v3::FileList>(ctx, "GET", "/file/list", BodyTypeForm, Param(op), kWarnList, false);
}

Result<v3::FileListV2> v3Impl::FileListV2(const Context& ctx, const FileListOpV2& op) {
  return signedCall<v3::FileListV2>(ctx, "GET", "/file/list-v2", BodyTypeForm, Param(op), kWarnList, false);
}

Result<FileListV3> v3Impl::FileListBatch(const Context& ctx, const FileListBatchOp& op) {
  return signedCall<FileListV3>(ctx, "GET", "/file/happy-family", BodyTypeForm, Param(op), kWarnList, false);
}

Result<v3::LibraryFileList> v3Impl::LibraryFileList(const Context& ctx, const LibraryFileListOp& op) {
  return signedCall<v3::LibraryFileList>(ctx, "GET", "/library/file/list", BodyTypeForm, Param(op), kWarnList, false);
}

Result<v3::FileList> v3Impl::OrganizationFileList(const Context& ctx, const OrganizationFileListOp& op) {
  return signedCall<v3::FileList>(ctx, "GET", "/organization/file-list", BodyTypeForm, Param(op), kWarnList, false);
}

Result<OrgList> v3Impl::OrganizationList(const Context& ctx, const OrganizationInput& in) {
  return signedCall<OrgList>(ctx, "GET", "/organization/list", BodyTypeForm, Param(orgQuery(in)), kWarnOrgList,
                             false);
}

Result<OrgList> v3Impl::MyOrganizationList(const Context& ctx, const OrganizationInput& in) {
  return signedCall<OrgList>(ctx, "GET", "/organization/my-org-list", BodyTypeForm, Param(orgQuery(in)),
                             kWarnOrgList, false);
}

Result<v3::GroupList> v3Impl::GroupList(const Context& ctx) {
  return signedCall<v3::GroupList>(ctx, "GET", "/deprecated/group/group-list", BodyTypeForm, nullptr,
                                   "fail to query group-list: %v", false);
}

Result<v3::FileVersionList> v3Impl::FileVersionList(const Context& ctx, const FileVersionListInput& in) {
  return signedCall<v3::FileVersionList>(ctx, "GET", "/file/history-version-list", BodyTypeForm, Param(in), nullptr,
                                         false);
}

Result<v3::FileVersionList> v3Impl::LibraryFileVersion(const Context& ctx, const FileVersionListInput& in) {
  return signedCall<v3::FileVersionList>(ctx, "GET", "/library/file/history-version", BodyTypeForm, Param(in),
                                         nullptr, false);
}

Result<v3::FileVersion> v3Impl::FileVersion(const Context& ctx, int64_t fileId, int64_t versionId) {
  // Both ids are int64_t and fill the record by position, so swapping them would still compile.
  return signedCall<v3::FileVersion>(ctx, "GET", "/oss/s3-extension-file-version", BodyTypeForm,
                                     Param(VersionInput{fileId, versionId}), nullptr, true);
}

// The object information of several files comes from the plural path with
// the ids in a JSON body; the single-version path answers with one version
// record, which is no list of objects.
Result<std::vector<v3::FileObjectInfo>> v3Impl::FileObjectInfo(const Context& ctx,
                                                               const std::vector<int64_t>& fileIds) {
  return signedCall<std::vector<v3::FileObjectInfo>>(ctx, "POST", "/oss/s3-extension-file-versions", BodyTypeJson,
                                                     Param(FileObjectInfoInput{fileIds}), nullptr, false);
}

Error v3Impl::FileVersionRollback(const Context& ctx, int64_t fileId, int64_t versionId) {
  return signedCallNoContent(ctx, "POST", "/file/rollback", BodyTypeJson, Param(VersionInput{fileId, versionId}),
                             nullptr);
}

Result<std::vector<std::string>> v3Impl::PluginList(const Context& ctx) {
  return signedCall<std::vector<std::string>>(ctx, "GET", "/plugin/enabled", BodyTypeForm, nullptr,
                                              "fail to get plugin list: %v", false);
}

Result<std::string> v3Impl::S3Prefix(const Context& ctx) {
  return signedCall<std::string>(ctx, "GET", "/oss/s3-prefix", BodyTypeForm, nullptr, nullptr, false);
}

// Lets a caller sign and send an operation that has no method of its own. Only Send's error is
// returned and out is not examined afterwards, so the caller must check it for an error in the
// envelope.
Error v3Impl::GenerateApi(const HttpOperation& op, std::shared_ptr<Parameter> in, std::shared_ptr<Response> out) {
  Request r = newNoSignRequest(session_.Snapshot(), op, std::move(in), std::move(out));
  r.SignHandle = DefaultSignHandle;
  return r.Send();
}

// ---- changing calls -------------------------------------------------------

Result<FileMetadata> v3Impl::Mkdir(const Context& ctx, const MkdirInput& in) {
  return signedCall<FileMetadata>(ctx, "POST", "/file/create-folder", BodyTypeJson, Param(in), "fail to mkdir: %v",
                                  true);
}

Result<FileMetadata> v3Impl::LibraryMkdir(const Context& ctx, const MkdirInput& in) {
  return signedCall<FileMetadata>(ctx, "POST", "/library/file/create-folder", BodyTypeJson, Param(in),
                                  "fail to mkdir: %v", true);
}

Result<FileMetadata> v3Impl::Move(const Context& ctx, const MoveInput& in) {
  return signedCall<FileMetadata>(ctx, "POST", "/file/move", BodyTypeJson, Param(in), "fail to move file: %v", true);
}

Error v3Impl::Copy(const Context& ctx, const CopyInput& in) {
  // Reports only success or failure; unlike Move, it gives back no metadata for the result.
  return signedCallNoContent(ctx, "POST", "/file/copy", BodyTypeJson, Param(in), "%v");
}

Result<RemoveInfo> v3Impl::Remove(const Context& ctx, int64_t fileId) {
  // Posts the id as a form, whereas the other changing calls in this section send JSON.
  return signedCall<RemoveInfo>(ctx, "POST", "/file/delete", BodyTypeForm, Param(RemoveInput{fileId}),
                                "fail to remove: %v", false);
}

Result<FileLockInfo> v3Impl::GetFileLockInfo(const Context& ctx, int64_t fileId) {
  return signedCall<FileLockInfo>(ctx, "GET", "/file/get-edit-file-lock", BodyTypeForm, Param(FileLockQuery{fileId}),
                                  nullptr, false);
}

Result<FileLockResult> v3Impl::LockFile(const Context& ctx, const LockFileInput& in) {
  return signedCall<FileLockResult>(ctx, "POST", "/file/edit-file-lock", BodyTypeJson, Param(in), nullptr, true);
}

Error v3Impl::UnlockFile(const Context& ctx, const UnlockFileInput& in) {
  return signedCallNoContent(ctx, "POST", "/file/edit-file-unlock", BodyTypeJson, Param(in), nullptr);
}

// ---- builder ----------------------------------------------------------------

Builder& Builder::WithEndPointer(std::string endpoint) {
  // Like the other setters, stores the value unchecked and returns the builder for chaining;
  // problems surface only in Build.
  endPointer_ = std::move(endpoint);
  return *this;
}
Builder& Builder::WithHttpClient(std::shared_ptr<sdk::HttpClient> client) {
  httpClient_ = std::move(client);
  return *this;
}
Builder& Builder::WithClientIdentity(ClientIdentity identity) {
  clientIdentity_ = std::move(identity);
  return *this;
}
// Used only when no full identity was given, and then both parts must be non-empty.
Builder& Builder::WithDefaultClientIdentity(std::string clientId, std::string clientSecret) {
  defaultClientId_ = std::move(clientId);
  defaultClientSecret_ = std::move(clientSecret);
  return *this;
}
Builder& Builder::WithAppVersion(std::string version) {
  appVersion_ = std::move(version);
  return *this;
}
Builder& Builder::WithCredential(std::string username, std::string password) {
  // The later of WithCredential and WithAccessToken decides the grant type, though both values are
  // kept. Calling WithAccessToken last means Build does not log in and CanReLogin answers false.
  grantType_ = GrantTypePassword;
  credential_ = Credentials{std::move(username), std::move(password)};
  return *this;
}
Builder& Builder::WithAccessToken(AccessToken token) {
  grantType_ = GrantTypeToken;
  accessToken_ = std::move(token);
  return *this;
}
Builder& Builder::WithUserAgent(std::string text) {
  commonHttpHeaders_["User-Agent"] = std::move(text);
  return *this;
}
Builder& Builder::WithHttpHeader(std::string name, std::string value) {
  // Assignment replaces an earlier value for the same name, including the User-Agent entry that
  // WithUserAgent writes.
  commonHttpHeaders_[std::move(name)] = std::move(value);
  return *this;
}
Builder& Builder::WithSpeedLimiter(std::shared_ptr<sdk::SpeedLimiter> limiter) {
  speedLimiter_ = std::move(limiter);
  return *this;
}
Builder& Builder::EnableDebug() {
  debug_ = true;
  return *this;
}

// Leaves the builder unchanged, so it can be used again. Without an explicit identity, each call
// makes a client with a new UUID.
Result<std::shared_ptr<APIv3>> Builder::Build() const {
  ClientIdentity identity = clientIdentity_;
  if (identity.IsEmpty()) {
    // The registered id and secret come from configuration; an installation
    // without them cannot sign a single request.
    if (defaultClientId_.empty() || defaultClientSecret_.empty()) {
      return Fail("no client identity is configured");
    }
    // To keep one UUID across clients, pass the result of ExtractClientIdentity to
    // WithClientIdentity, which bypasses this branch.
    identity = ClientIdentity{NewUUID(), defaultClientId_, defaultClientSecret_};
  }
  // The grant type is empty only if neither credential setter was called; the credentials
  // themselves are not inspected.
  if (grantType_.empty()) return Fail("no crendential is set");

  Session s;
  s.Endpoint = endPointer_;
  s.HttpClient = httpClient_;
  s.Language = language_;
  s.HttpHeader = commonHttpHeaders_;
  s.DeviceInfo = DeviceInfo{libs::ostype::Type(), libs::ostype::Name()};
  s.GrantType = grantType_;
  s.Credentials = credential_;
  s.ClientIdentity = identity;
  s.AccessToken = accessToken_;
  s.AppVersion = appVersion_.empty() ? "999.99.99" : appVersion_;
  s.Debug = debug_;
  // A limiter is created even when none was supplied, so that a later SetSpeedLimit has an object
  // to act on.
  s.SpeedLimiter = speedLimiter_ ? speedLimiter_ : NewSpeedLimiter(0, 0);

  auto client = std::make_shared<v3Impl>(std::move(s));
  if (grantType_ == GrantTypePassword) {
    // A failed login returns the error and drops the client. A token client skips this step, so an
    // unusable token shows up only at its first signed call.
    if (Error e = client->Login()) return Fail(e);
  }
  return std::shared_ptr<APIv3>(std::move(client));
}

}  // namespace orvane::sdk::v3
