/*
 * Runs an HTTP service on the loopback address with a tree of remote folders and files, multipart
 * uploads, downloads and batch tasks, so that a client can be tested against it. POST calls carry
 * encrypted JSON: the handler checks and decrypts them, then sends a scripted answer or passes
 * them to handleApi, which tries handleTree, handleFamily and finally the upload calls. An upload
 * goes through init, a URL request that registers the part digests, one PUT per part, and commit,
 * which puts the file in the tree. m_tree holds names and parents while m_files holds contents,
 * joined by id. Server threads and the test share this state under m_mutex, and methods ending in
 * Locked expect it to be held.
 */
#include "testing/faketarvo/fake_tarvo.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::faketarvo {
// Declared ahead of its definition because Md5Hex in the unnamed namespace below already calls it.
std::string Md5Raw(const std::string &data);
namespace {

// Does AES-128-ECB over the whole input in one go. OpenSSL's default padding stays on, so 16 bytes
// encrypt to 32 and an empty input to 16. Input that does not decrypt properly ends in an
// exception, which the POST handler turns into a problem text.
std::string cipherRun(bool encrypt, const std::string &key, const std::string &in)
{
    // OpenSSL takes only a pointer and reads 16 bytes from it, so a shorter key would be read past
    // its end.
    if (key.size() != 16)
        throw std::runtime_error("key must be 16 bytes");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one 16-byte block, so 32 spare bytes are enough; the true length is set
    // once n and tail are known.
    std::string out(in.size() + 32, '\0');
    int n = 0;
    int tail = 0;
    // The chain stops at the first failing step. The final block is written behind the n bytes
    // that the update step produced.
    const bool ok =
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                          nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                         reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail) == 1;
    // Freed before the check so that the throwing path releases the context too.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("cipher failed");
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::string header(const httplib::Request &req, const char *name)
{
    return req.has_header(name) ? req.get_header_value(name) : std::string("<none>");
}

// Handed out with the upload URLs and compared with the Date header of the PUT, so a client has to
// send it back unchanged.
const char *const kPartDate = "Tue, 01 Dec 2026 10:00:00 GMT";
const char *const kTreeDate = "2026-12-01 10:00:00";

// Upper-case hex, as the service lists file digests.
std::string Md5Hex(const std::string &data)
{
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that both halves index the table from 0 to 15; byte 0xAF
    // gives "AF".
    for (unsigned char c : Md5Raw(data)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Used both when the URLs are handed out and when a PUT is checked, so the two agree. Part 2 of
// upload U1 gets "AWS fake:U1-2".
std::string partAuth(const std::string &uploadId, int n)
{
    return "AWS fake:" + uploadId + "-" + std::to_string(n);
}

} // namespace

std::string AesEcbEncrypt(const std::string &key, const std::string &plain)
{
    return cipherRun(true, key, plain);
}

std::string AesEcbDecrypt(const std::string &key, const std::string &cipher)
{
    return cipherRun(false, key, cipher);
}

std::string Base64(const std::string &raw)
{
    // Three input bytes become four characters, rounded up, and EVP_EncodeBlock also writes a
    // terminating zero. For 5 bytes that is 8 + 1; the returned n leaves the zero out.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Strict about its input: a length that is no multiple of four or a foreign character throws, and
// the POST handler relies on that to report unreadable text.
std::string Unbase64(const std::string &text)
{
    if (text.size() % 4 != 0)
        throw std::runtime_error("bad base64 length");
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        throw std::runtime_error("bad base64");
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives n = 3, and the two "="
    // bring it down to the one real byte.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --len;
    out.resize(len);
    return out;
}

std::string Md5Raw(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    // The length is passed explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<char *>(md), len);
}

// The routes are installed before the port is bound, so no request can arrive without a handler.
// The handlers capture this, which means the object must outlive the server thread; the destructor
// sees to that.
FakeTarvo::FakeTarvo(Keys keys) : m_keys(std::move(keys)), m_server(std::make_unique<httplib::Server>())
{
    // A kept connection holds one of the server's threads while it idles (up
    // to five seconds). The helper opens many at once, so with a thread per
    // core a new connection could wait for an idle one to time out, which the
    // real service never makes it do.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    install();
    // The system picks a free port, so several instances can run side by side. A failure throws
    // before the thread exists, leaving nothing to join.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("fake service cannot bind");
    // listen_after_bind blocks until the server is stopped, hence a thread of its own.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // The socket already listens; stop() must not come before the loop runs.
    while (!m_server->is_running())
        std::this_thread::yield();
}

FakeTarvo::~FakeTarvo()
{
    {
        // Set under the mutex so that a stalled download cannot test the condition, miss the
        // change and then sleep through the notification.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // Stalled handlers must wake before the join: the listening thread finishes only after its
    // workers do, so a sleeping one would hang the destructor.
    m_cv.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string FakeTarvo::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

// For callers that do not hold m_mutex. The mutex is not recursive, so code running under
// handleApi has to use addErrorLocked instead.
void FakeTarvo::addError(const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    addErrorLocked(text);
}

void FakeTarvo::addErrorLocked(const std::string &text)
{
    m_errors.push_back(text);
}

// Queues `times` answers for this path, behind any already queued there. The POST handler takes
// one per valid call and sends it encrypted with the given code and message, without running the
// real call.
void FakeTarvo::failNext(const std::string &path, int code, const std::string &message, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < times; ++i) {
        Script s;
        s.code = code;
        s.message = message;
        m_scripts[path].push_back(s);
    }
}

// These answers go out unencrypted with the given HTTP status. A status of 0 would not be
// recognised as one, since the handler tests for a value other than 0.
void FakeTarvo::httpStatusNext(const std::string &path, int status, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < times; ++i) {
        Script s;
        s.status = status;
        m_scripts[path].push_back(s);
    }
}

// The body is sent as it stands, without encryption. The separate flag lets an empty body be
// scripted too.
void FakeTarvo::plainNext(const std::string &path, const std::string &body, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < times; ++i) {
        Script s;
        s.plain = body;
        s.hasPlain = true;
        m_scripts[path].push_back(s);
    }
}

// Queues one complete reply, which is encrypted like a real one.
void FakeTarvo::replyNext(const std::string &path, const nlohmann::ordered_json &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Script s;
    s.reply = reply;
    s.hasReply = true;
    m_scripts[path].push_back(s);
}

// Changes two calls: initMultiUpload reports that the data is already there, and commit stops
// checking the number of parts.
void FakeTarvo::setFileDataExists(bool exists)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataExists = exists;
}

// Sets the number of refusals left for part n of any upload; a second call replaces the number
// instead of adding to it.
void FakeTarvo::failPart(int n, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_partFailures[n] = times;
}

// Stores contents without an entry in m_tree, so the id can be downloaded but shows up in no
// listing.
void FakeTarvo::addFile(const std::string &id, const std::string &content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[id] = content;
}

// Each redirect lowers hops by one and only hops=0 serves the file, so redirects=2 costs the
// client three requests. No lock is needed for the port, which is fixed in the constructor.
std::string FakeTarvo::downloadUrl(const std::string &id, int redirects) const
{
    return baseUrl() + "/dl/" + id + "?hops=" + std::to_string(redirects) + "&sig=s3cr3t";
}

// While set, download requests are counted and then wait. Clearing it needs the notification, or
// the waiting handlers would stay asleep.
void FakeTarvo::stallDownloads(bool stall)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stall = stall;
    }
    m_cv.notify_all();
}

// The next `times` final answers break off after `bytes` bytes. Redirects do not use up a cut, and
// a negative `bytes` leaves the answers whole.
void FakeTarvo::cutDownloads(long long bytes, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cutAfter = bytes;
    m_cuts = times;
}

// Applied once, when the next cut download of this id is prepared. The cut answer still carries
// the old bytes, so a client that resumes meets a changed file.
void FakeTarvo::changeAfterCut(const std::string &id, const std::string &content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_afterCut[id] = content;
}

// Counts final answers with contents only; redirects and empty files do not use it up.
void FakeTarvo::corruptDownloads(int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_corrupt = times;
}

// Returns false on timeout. Requests are counted before they stall, so a test can wait here until
// a download is known to be hanging. Redirect hops count too.
bool FakeTarvo::waitDownloads(int n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_downloads >= n; });
}

// An empty path selects all recorded POST calls, including refused ones. The result is a copy, so
// the test can read it while the server keeps recording.
std::vector<Call> FakeTarvo::calls(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Call> out;
    for (const Call &c : m_calls) {
        if (path.empty() || c.path == path)
            out.push_back(c);
    }
    return out;
}

std::vector<Call> FakeTarvo::rawCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rawCalls;
}

// Takes the mutex itself, so handlers call it before they lock. It keeps the full target with the
// query, whereas the POST handler records only the path; for a repeated header the last value
// stays.
void FakeTarvo::recordRaw(const httplib::Request &req)
{
    Call call;
    call.path = req.target;
    for (const auto &[k, v] : req.headers)
        call.headers[k] = v;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rawCalls.push_back(call);
}

std::vector<std::string> FakeTarvo::errors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

// Holds one element per download request, with an empty string where no Range header was sent, so
// positions match the order of the requests.
std::vector<std::string> FakeTarvo::ranges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ranges;
}

// Refused PUTs are included, which makes retries visible.
int FakeTarvo::putCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_puts;
}

int FakeTarvo::downloadRequests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_downloads;
}

std::map<std::string, Upload> FakeTarvo::uploads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads;
}

// Makes parts look as if an earlier run had sent them: getUploadedPartsInfo lists them and commit
// counts them. An unknown upload is created, and a later init with the same id keeps its parts.
void FakeTarvo::holdParts(const std::string &uploadId, const std::map<int, std::string> &parts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &[n, bytes] : parts)
        m_uploads[uploadId].parts[n] = bytes;
}

void FakeTarvo::install()
{
    using nlohmann::ordered_json;
    // Works in a fixed order: check headers, decrypt the body, record the call, report a problem,
    // look for a scripted answer, and only then change any state through handleApi.
    m_server->Post(R"(/.*)", [this](const httplib::Request &req, httplib::Response &res) {
        Call call;
        call.path = req.path;
        for (const auto &[k, v] : req.headers)
            call.headers[k] = v;
        // Session headers and the client-info text, exactly.
        std::string problem;
        // The chain reports only the first mismatch. A login, or a setup without a token, must
        // come without an Authorization header; other calls must send exactly the token.
        if (header(req, "Content-Type") != "application/json;charset=UTF-8")
            problem = "content type: " + header(req, "Content-Type");
        else if (header(req, "encrypted-key") != m_keys.longKey)
            problem = "encrypted-key mismatch";
        else if (req.path == "/auth/through/login/pwd" || m_keys.token.empty()
                     ? req.has_header("Authorization")
                     : header(req, "Authorization") != m_keys.token)
            problem = "authorization mismatch";
        else {
            // Bad Base64 or a failed decryption throws, and catching it here turns it into an
            // ordinary problem text.
            try {
                const std::string info = AesEcbDecrypt(m_keys.infoKey, Unbase64(header(req, "remoteInfo")));
                if (info != m_keys.remoteInfo)
                    problem = "remoteInfo mismatch: " + info;
            } catch (const std::exception &e) {
                problem = std::string("remoteInfo unreadable: ") + e.what();
            }
        }
        if (problem.empty()) {
            try {
                call.body = ordered_json::parse(AesEcbDecrypt(m_keys.bodyKey, Unbase64(req.body)));
            } catch (const std::exception &e) {
                problem = std::string("body unreadable: ") + e.what();
            }
        }
        {
            // Recorded before the verdict, so a test can inspect refused calls as well; the body
            // of an unreadable one stays unset.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(call);
        }
        if (!problem.empty()) {
            // addError locks the mutex, so the block above must have released it by now.
            addError(req.path + ": " + problem);
            res.status = 400;
            res.set_content(problem, "text/plain");
            return;
        }
        Script script;
        bool scripted = false;
        {
            // The lock covers only the queue access, because handleApi takes the same mutex
            // further down.
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_scripts.find(req.path);
            if (it != m_scripts.end() && !it->second.empty()) {
                script = it->second.front();
                // An answer is used once. When the queue is empty the path behaves normally again.
                it->second.erase(it->second.begin());
                scripted = true;
            }
        }
        ordered_json reply;
        // A status wins over a plain body, that over a full reply, and a bare code with its
        // message comes last.
        if (scripted && script.status != 0) {
            res.status = script.status;
            res.set_content("{\"error\":\"scripted\"}", "application/json");
            return;
        }
        if (scripted && script.hasPlain) {
            res.set_content(script.plain, "application/json");
            return;
        }
        if (scripted && script.hasReply)
            reply = script.reply;
        else if (scripted)
            reply = ordered_json{{"code", script.code}, {"message", script.message}};
        else
            reply = handleApi(req.path, call.body);
        // The encrypted reply is sent as a JSON string. Base64 has no characters that need
        // escaping, so adding the quotes is enough.
        res.set_content("\"" + Base64(AesEcbEncrypt(m_keys.bodyKey, reply.dump())) + "\"", "application/json");
    });

    // Takes one part of an upload. It locks twice, first to look up the expected digest and later
    // to store the bytes, so the body is hashed without holding up other requests.
    m_server->Put(R"(/part/([^/]+)/(\d+))", [this](const httplib::Request &req, httplib::Response &res) {
        recordRaw(req);
        const std::string uploadId = req.matches[1];
        const int n = std::stoi(req.matches[2]);
        std::string problem;
        std::string expected;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_puts;
            // A part is known only after a URL request has registered its digest; a PUT before
            // that is refused.
            auto it = m_uploads.find(uploadId);
            if (it == m_uploads.end() || !it->second.expectedMd5.count(n))
                problem = "unknown part";
            else
                expected = it->second.expectedMd5[n];
            // Only a part that is otherwise known uses up a scripted refusal. Reading an absent
            // number creates it with 0, which refuses nothing.
            if (problem.empty() && m_partFailures[n] > 0) {
                --m_partFailures[n];
                problem = "scripted refusal";
            }
        }
        if (problem.empty()) {
            // The digest header must repeat what the client announced in partInfo, and the body
            // must hash to the same value, so a wrong header and wrong bytes are reported
            // separately.
            if (header(req, "Content-Md5") != expected)
                problem = "Content-Md5 " + header(req, "Content-Md5");
            else if (Base64(Md5Raw(req.body)) != expected)
                problem = "body digest";
            else if (header(req, "Authorization") != partAuth(uploadId, n))
                problem = "part authorization";
            else if (header(req, "Date") != kPartDate)
                problem = "date";
            else if (header(req, "x-amz-limit") != "rate=1024000")
                problem = "x-amz-limit";
            else if (header(req, "Content-Type") != "application/octet-stream")
                problem = "content type";
            else if (header(req, "Content-Length") != std::to_string(req.body.size()))
                problem = "content length";
            else if (!req.has_param("sig"))
                problem = "unsigned";
        }
        if (!problem.empty()) {
            // The client sees the same 403 either way, but a planned refusal is no client mistake
            // and stays out of errors().
            if (problem != "scripted refusal")
                addError("part " + std::to_string(n) + ": " + problem);
            res.status = 403;
            res.set_content("<Error>AccessDenied</Error>", "application/xml");
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Sending a part again replaces the earlier bytes, so a retry does not raise the count
        // that commit checks.
        m_uploads[uploadId].parts[n] = req.body;
        res.set_header("ETag", "\"" + std::to_string(n) + "\"");
        res.status = 200;
    });

    m_server->Get(R"(/dl/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        // httplib would re-cut (and refuse) the range, also on a redirect's
        // body; the fake answers it itself. The request object is not const
        // where httplib made it.
        const_cast<httplib::Request &>(req).ranges.clear();
        recordRaw(req);
        const std::string id = req.matches[1];
        // A URL without hops counts as the last one and serves the contents directly.
        const int hops = req.has_param("hops") ? std::stoi(req.get_param_value("hops")) : 0;
        std::string content;
        long long cutAfter = -1;
        {
            // Waiting on the condition variable has to release the mutex, which needs a
            // unique_lock; otherwise a stalled download would block all other handlers.
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_downloads;
            m_ranges.push_back(req.has_header("Range") ? req.get_header_value("Range") : std::string());
            // Wakes waitDownloads before this request may start to stall.
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return !m_stall || m_stopping; });
            if (m_stopping)
                return;
            // Looked up after the stall, so contents changed in the meantime are the ones served.
            auto it = m_files.find(id);
            if (it == m_files.end()) {
                res.status = 404;
                return;
            }
            content = it->second;
            // Only the final hop takes a cut, or a redirect would waste it.
            if (hops == 0 && m_cuts > 0) {
                --m_cuts;
                cutAfter = m_cutAfter;
                auto next = m_afterCut.find(id);
                if (next != m_afterCut.end()) {
                    // `content` is already a copy of the old bytes, so this affects the following
                    // requests only.
                    setContentLocked(id, next->second);
                    m_afterCut.erase(next);
                }
            }
            if (hops == 0 && m_corrupt > 0 && !content.empty()) {
                --m_corrupt;
                // Flipping bits of the first byte keeps the length, so only a digest can reveal
                // the damage. The stored file stays intact. The byte belongs to the whole file,
                // before a range is taken from it.
                content[0] = static_cast<char>(content[0] ^ 0x5a);
            }
        }
        if (hops > 0) {
            // The redirect points at the same id with one hop less and carries a body, which a
            // client must not take for file data.
            res.status = 302;
            res.set_header("Location", "/dl/" + id + "?hops=" + std::to_string(hops - 1) + "&sig=s3cr3t");
            res.set_content("redirect body", "text/plain");
            return;
        }
        // The client asks for one byte past the end ("bytes=a-size"), which
        // object storage answers up to the last byte; so does the fake.
        // A cut answer promises the whole length and ends the connection
        // after `cutAfter` bytes of it.
        auto serve = [cutAfter](httplib::Response &r, std::string body) {
            // Read before `body` is moved into the provider below.
            const size_t size = body.size();
            r.set_content_provider(size, "application/octet-stream",
                                   [body = std::move(body), cutAfter](size_t offset, size_t length,
                                                                      httplib::DataSink &sink) {
                                       // The limit counts from the start of this answer, not of
                                       // the file. With 100 bytes and a cut after 30, the first
                                       // call sends min(100, 30) = 30, and the next one, at offset
                                       // 30, returns false and drops the connection with 70 bytes
                                       // missing.
                                       size_t n = std::min(length, body.size() - offset);
                                       if (cutAfter >= 0) {
                                           const size_t limit = static_cast<size_t>(cutAfter);
                                           if (offset >= limit)
                                               return false;
                                           n = std::min(n, limit - offset);
                                       }
                                       sink.write(body.data() + offset, n);
                                       return true;
                                   });
        };
        if (req.has_header("Range")) {
            const std::string range = req.get_header_value("Range");
            const size_t dash = range.find('-');
            // The six characters of "bytes=" are skipped and the text up to the dash is the start;
            // the end of the range is not read at all.
            const long long first = std::stoll(range.substr(6, dash - 6));
            const long long size = static_cast<long long>(content.size());
            if (range.rfind("bytes=", 0) != 0 || first >= size) {
                res.status = 416;
                return;
            }
            // For 10 stored bytes, "bytes=5-10" answers bytes 5 to 9 with "bytes 5-9/10", while a
            // start of 10 has already been refused with 416. An empty file therefore refuses any
            // start from 0 up.
            res.status = 206;
            res.set_header("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
            serve(res, content.substr(static_cast<size_t>(first)));
            return;
        }
        // Only a cut answer needs the content provider; a whole one is handed to httplib as plain
        // content below.
        if (cutAfter >= 0) {
            serve(res, content);
            return;
        }
        res.set_content(content, "application/octet-stream");
    });
}

// Neither the parent nor the id is checked, so the test has to keep ids unique and pass a parent
// that its listings will ask for.
void FakeTarvo::addRemoteFolder(const std::string &parentId, const std::string &id, const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tree.push_back({id, parentId, name, true, 0});
}

// The name and size go to m_tree and the bytes to m_files under the same id. Listings use the
// first and downloads the second, so both are needed.
void FakeTarvo::addRemoteFile(const std::string &parentId, const std::string &id, const std::string &name,
                              const std::string &content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tree.push_back({id, parentId, name, false, static_cast<long long>(content.size())});
    m_files[id] = content;
}

void FakeTarvo::setRemoteContent(const std::string &id, const std::string &content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    setContentLocked(id, content);
}

// Updates the bytes and the recorded size together, or listings would show a length that the
// download does not have. An unknown id gets contents but no entry in the tree. The caller holds
// m_mutex.
void FakeTarvo::setContentLocked(const std::string &id, const std::string &content)
{
    m_files[id] = content;
    for (RemoteEntry &e : m_tree) {
        if (e.id == id)
            e.size = static_cast<long long>(content.size());
    }
}

void FakeTarvo::removeRemote(const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    removeLocked(id);
}

void FakeTarvo::removeLocked(const std::string &id)
{
    // The child ids are copied first because the recursive calls erase from m_tree, which would
    // invalidate a loop running over it.
    std::vector<std::string> children;
    for (const RemoteEntry &e : m_tree) {
        if (e.parentId == id)
            children.push_back(e.id);
    }
    for (const std::string &c : children)
        removeLocked(c);
    // Does nothing for a folder, which has no contents stored.
    m_files.erase(id);
    m_tree.erase(std::remove_if(m_tree.begin(), m_tree.end(), [&](const RemoteEntry &e) { return e.id == id; }),
                 m_tree.end());
}

// Flattens everything below rootId into paths: a folder A with a file f gives the keys "A/" with
// an empty value and "A/f" with its bytes. The root itself is not listed. Two entries of the same
// name in one folder would share a key.
std::map<std::string, std::string> FakeTarvo::remoteTree(const std::string &rootId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, std::string> out;
    std::vector<std::pair<std::string, std::string>> queue{{rootId, ""}};
    while (!queue.empty()) {
        // Copied out before the pop destroys the element. Taking from the back visits deep folders
        // first, which does not matter since the map sorts the paths.
        const auto [id, prefix] = queue.back();
        queue.pop_back();
        for (const RemoteEntry &e : m_tree) {
            if (e.parentId != id)
                continue;
            if (e.folder) {
                out[prefix + e.name + "/"] = "";
                queue.push_back({e.id, prefix + e.name + "/"});
            } else {
                auto it = m_files.find(e.id);
                out[prefix + e.name] = it == m_files.end() ? "" : it->second;
            }
        }
    }
    return out;
}

std::vector<RemoteEntry> FakeTarvo::remoteChildren(const std::string &parentId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return childrenLocked(parentId, false);
}

// Entries keep the order in which they were added. With filesFirst a first pass takes the files
// and a second the folders, so pages cut from the result stay stable. The caller holds m_mutex.
std::vector<RemoteEntry> FakeTarvo::childrenLocked(const std::string &parentId, bool filesFirst) const
{
    std::vector<RemoteEntry> out;
    for (int pass = 0; pass < (filesFirst ? 2 : 1); ++pass) {
        for (const RemoteEntry &e : m_tree) {
            if (e.parentId != parentId)
                continue;
            // Pass 0 skips folders and pass 1 skips files.
            if (filesFirst && e.folder != (pass == 1))
                continue;
            out.push_back(e);
        }
    }
    return out;
}

namespace {
// The parts of a "partInfo" text ("1-<digest>,2-<digest>"): number -> digest.
std::vector<std::pair<int, std::string>> parsePartInfo(const std::string &info)
{
    std::vector<std::pair<int, std::string>> out;
    size_t pos = 0;
    // For "1-AA,2-BB" the first round takes "1-AA" and moves to position 5; the second finds no
    // comma, takes the rest and steps past the end. An empty text gives no parts.
    while (pos < info.size()) {
        size_t comma = info.find(',', pos);
        if (comma == std::string::npos)
            comma = info.size();
        const std::string entry = info.substr(pos, comma - pos);
        const size_t dash = entry.find('-');
        // A part number that is not numeric makes stoi throw.
        out.emplace_back(std::stoi(entry.substr(0, dash)), entry.substr(dash + 1));
        pos = comma + 1;
    }
    return out;
}

// The text of a member that a client may send as a number or as text.
std::string textMember(const nlohmann::ordered_json &body, const char *key)
{
    // A missing member gives an empty string. The number -11 and the text "-11" both come out as
    // "-11", so ids can be compared as strings.
    auto it = body.find(key);
    if (it == body.end())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}
} // namespace

// Answers listings, download URLs, folder creation and deletion. It sets `handled` to false when
// the path is none of these, and its return value then has no meaning. The caller holds m_mutex.
nlohmann::ordered_json FakeTarvo::handleTree(const std::string &path, const nlohmann::ordered_json &body,
                                             bool &handled)
{
    using nlohmann::ordered_json;
    ordered_json ok{{"code", 200}, {"message", "success"}};
    handled = true;
    // Both listings share the paging but differ in member names, order and shape: the company one
    // keeps insertion order in a single list, the family one puts files first and splits files
    // from folders.
    if (path == "/family/file/listFiles" || path == "/company/file/file/companyListFiles") {
        const bool company = path.rfind("/company", 0) == 0;
        const std::string folder = textMember(body, company ? "fileId" : "folderId");
        const long long page = body.value(company ? "page" : "pageNum", 0LL);
        const long long size = body.value("pageSize", 0LL);
        const std::vector<RemoteEntry> all = childrenLocked(folder, !company);
        ordered_json files = ordered_json::array();
        ordered_json folders = ordered_json::array();
        ordered_json datas = ordered_json::array();
        // Pages count from 1. With a size of 50 and 120 entries, page 2 covers 50 to 99 and page 3
        // stops at 119. A missing page or size reads as 0 and gives an empty page.
        for (long long i = (page - 1) * size; page > 0 && i < page * size && i < static_cast<long long>(all.size());
             ++i) {
            const RemoteEntry &e = all[static_cast<size_t>(i)];
            if (company)
                datas.push_back({{"fileType", e.folder ? "5" : "1"}, {"fileId", e.id}, {"fileName", e.name},
                                 {"fileSize", std::to_string(e.size)}});
            else if (e.folder)
                folders.push_back(entryJson(e));
            else
                files.push_back(entryJson(e));
        }
        // The total is that of the whole folder, not of the page, so a client can tell when it has
        // read everything.
        if (company)
            ok["data"] = {{"pageResult", {{"total", all.size()}, {"datas", datas}}}};
        else
            ok["data"] = {{"fileListAO", {{"count", all.size()}, {"fileList", files}, {"folderList", folders}}}};
        return ok;
    }
    if (path == "/family/file/getFileDownloadUrl" || path == "/company/file/fileoperation/getFileDownloadUrl") {
        const std::string id = textMember(body, "fileId");
        // Looks at contents and not at the tree, so files from addFile work too, while a folder id
        // is refused.
        if (!m_files.count(id))
            return ordered_json{{"code", 500}, {"message", "文件不存在"}};
        ok["data"] = {{"downloadUrl", baseUrl() + "/dl/" + id + "?hops=0&sig=s3cr3t"}};
        return ok;
    }
    if (path == "/family/file/createFolderPC" || path == "/company/file/fileoperation/createFolderNoCheck") {
        const bool company = path.rfind("/company", 0) == 0;
        std::string parent = textMember(body, "parentFolderId");
        const std::string relative = textMember(body, "relativePath");
        if (!company) {
            size_t pos = 0;
            // Walks relativePath down from the given parent: for "A/B" it looks for A in the
            // parent, then for B in A. Empty parts from doubled or leading slashes are skipped.
            while (pos < relative.size()) {
                size_t slash = relative.find('/', pos);
                if (slash == std::string::npos)
                    slash = relative.size();
                const std::string part = relative.substr(pos, slash - pos);
                pos = slash + 1;
                if (part.empty())
                    continue;
                std::string found;
                for (const RemoteEntry &e : m_tree) {
                    if (e.folder && e.parentId == parent && e.name == part)
                        found = e.id;
                }
                // Missing folders on the way are not created; the call fails before anything has
                // changed.
                if (found.empty())
                    return ordered_json{{"code", 500}, {"message", "父目录不存在:" + relative}};
                parent = found;
            }
        }
        const std::string name = textMember(body, "folderName");
        const char *idKey = company ? "fileId" : "id";
        // An existing folder is answered with code 0 and its id, so the caller can go on with it.
        // A file of the same name does not count.
        for (const RemoteEntry &e : m_tree) {
            if (e.folder && e.parentId == parent && e.name == name)
                return ordered_json{{"code", 0},
                                    {"message", company ? "文件夹重复" : "文件夹已存在"},
                                    {"data", {{idKey, e.id}}}};
        }
        const std::string id = "D" + std::to_string(m_nextFolder++);
        m_tree.push_back({id, parent, name, true, 0});
        ok["data"] = {{idKey, id}};
        // The walk may have ended in another folder than the one in the request, so the real
        // parent is returned.
        if (!company)
            ok["data"]["parentId"] = parent;
        return ok;
    }
    if (path == "/family/recycle/deleteToRecycle") {
        const auto info = body.find("taskInfos");
        // A request without a taskInfos object leaves the id empty and is answered like an unknown
        // file.
        const std::string id = info != body.end() && info->is_object() ? textMember(*info, "fileId") : std::string();
        const bool known = std::any_of(m_tree.begin(), m_tree.end(), [&](const RemoteEntry &e) { return e.id == id; });
        if (!known)
            return ordered_json{{"code", 500}, {"message", "文件不存在"}};
        // Deletion runs as a batch task, so a task script also decides whether the entry really
        // goes away.
        ordered_json reply = startTask("DELETE", {id}, "");
        if (reply.value("code", 0) == 200)
            ok["data"] = reply["data"];
        return ok;
    }
    handled = false;
    return ok;
}

nlohmann::ordered_json FakeTarvo::handleApi(const std::string &path, const nlohmann::ordered_json &body)
{
    using nlohmann::ordered_json;
    ordered_json ok{{"code", 200}, {"message", "success"}};
    // Held for the whole call, including the helpers, so a call changes the state in one piece.
    // Nothing called from here may lock again.
    std::lock_guard<std::mutex> lock(m_mutex);
    bool handled = false;
    ordered_json tree = handleTree(path, body, handled);
    if (handled)
        return tree;
    // `handled` was left false by handleTree; handleFamily sets it anew.
    ordered_json family = handleFamily(path, body, handled);
    if (handled)
        return family;
    if (path == "/fileupload/service/initMultiUpload") {
        const std::string id = "U" + std::to_string(m_nextUpload++);
        Upload &u = m_uploads[id];
        u.fileName = body.value("fileName", "");
        u.fileSize = body.value("fileSize", 0LL);
        u.sliceSize = body.value("sliceSize", 0LL);
        // Remembered because a commit may leave out its folder.
        m_uploadParents[id] = textMember(body, "parentFolderId");
        ok["data"] = {{"uploadFileId", id}, {"fileDataExists", m_dataExists ? "1" : "0"}};
        return ok;
    }
    if (path == "/fileupload/service/getUploadedPartsInfo") {
        auto it = m_uploads.find(body.value("uploadFileId", ""));
        std::string list;
        // An unknown upload is answered with an empty list and not with an error, which a client
        // sees as nothing sent yet.
        if (it != m_uploads.end()) {
            for (const auto &[n, bytes] : it->second.parts)
                list += (list.empty() ? "" : ",") + std::to_string(n);
        }
        ok["data"] = {{"uploadedPartList", list}};
        return ok;
    }
    if (path == "/fileupload/service/getAllMultiUploadUrls") {
        const std::string id = body.value("uploadFileId", "");
        // An unknown id creates the upload here, unlike in getMultiUploadUrls, which refuses it.
        Upload &u = m_uploads[id];
        ordered_json list = ordered_json::array();
        for (const auto &[n, digest] : parsePartInfo(body.value("partInfo", ""))) {
            // This registration is what lets the PUT handler accept the part. Asking again with
            // another digest replaces the expected one.
            u.expectedMd5[n] = digest;
            list.push_back({{"httpURL", baseUrl() + "/part/" + id + "/" + std::to_string(n) + "?sig=s3cr3t"},
                            {"partNumber", n},
                            {"date", kPartDate},
                            {"authorization", partAuth(id, n)},
                            {"partMD5", u.expectedMd5[n]},
                            {"uploadId", id},
                            {"limitrate", "1024000"}});
        }
        ok["data"] = list;
        return ok;
    }
    if (path == "/fileupload/service/commitMultiUploadFile") {
        const std::string id = body.value("uploadFileId", "");
        Upload &u = m_uploads[id];
        // Kept even when the commit is refused, so a test can look at what was sent.
        u.commitBody = body;
        if (!m_dataExists) {
            const long long size = u.sliceSize > 0 ? u.sliceSize : 1;
            // Rounds up: 10 bytes in slices of 4 need (10 + 3) / 4 = 3 parts. An empty file still
            // needs one part, and a slice size of 0 is raised to 1 to avoid dividing by zero.
            const long long count = u.fileSize <= 0 ? 1 : (u.fileSize + size - 1) / size;
            if (static_cast<long long>(u.parts.size()) != count)
                return ordered_json{{"code", 500}, {"message", "SliceMd5DoesNotMatch"}};
        }
        u.committed = true;
        // The file is now in its folder; a file of the same name is replaced.
        std::string content;
        // The file is right only if the parts come in ascending number, so `parts` has to stay
        // ordered by its key.
        for (const auto &[n, bytes] : u.parts)
            content += bytes;
        const std::string folder = body.contains("folderId") ? textMember(body, "folderId") : m_uploadParents[id];
        // Loops over a copy, because removeLocked erases from m_tree and is given a reference to
        // the id of the entry it removes.
        for (const RemoteEntry &e : std::vector<RemoteEntry>(m_tree)) {
            if (!e.folder && e.parentId == folder && e.name == u.fileName)
                removeLocked(e.id);
        }
        const std::string fileId = m_numericIds ? newId("", 800000 + m_nextNumeric++) : "F" + id;
        m_tree.push_back({fileId, folder, u.fileName, false, static_cast<long long>(content.size())});
        m_files[fileId] = content;
        // fileSize repeats the size announced at init, while the digest and the tree entry come
        // from the joined bytes.
        ok["data"] = {{"userFileId", fileId},
                      {"fileSize", u.fileSize},
                      {"fileName", u.fileName},
                      {"fileMd5", Md5Hex(content)}};
        if (m_numericIds) {
            ok["data"]["rev"] = "1";
            ok["data"]["createDate"] = "Dec 1, 2026 10:00:00 AM";
        }
        return ok;
    }
    if (path == "/fileupload/service/getMultiUploadUrls") {
        const std::string id = body.value("uploadFileId", "");
        if (!m_uploads.count(id))
            return ordered_json{{"code", 500}, {"message", "uploadFileId不存在"}};
        // The check above keeps this access from creating an upload by accident.
        Upload &u = m_uploads[id];
        ordered_json list = ordered_json::array();
        for (const auto &[n, digest] : parsePartInfo(body.value("partInfo", ""))) {
            u.expectedMd5[n] = digest;
            list.push_back({{"authorization", partAuth(id, n)},
                            {"date", kPartDate},
                            {"uploadId", id},
                            {"httpURL", baseUrl() + "/part/" + id + "/" + std::to_string(n) + "?sig=s3cr3t"},
                            {"partSize", std::to_string(u.sliceSize)},
                            {"partMD5", u.expectedMd5[n]},
                            {"partNumber", n},
                            {"expireTime", "3600"},
                            {"httpMethod", "PUT"},
                            {"contentType", "application/octet-stream"},
                            {"limitrate", "1024000"}});
        }
        // Takes URLs off the end of the reply, stopping when none are left. Their digests are
        // already registered, so only the reply gets shorter.
        for (int i = 0; i < m_dropUrls && !list.empty(); ++i)
            list.erase(list.end() - 1);
        ok["data"] = list;
        return ok;
    }
    // Every other call is simply accepted.
    ok["data"] = ordered_json::object();
    return ok;
}

// Stays in force for later getMultiUploadUrls replies until set to 0; getAllMultiUploadUrls is not
// affected.
void FakeTarvo::dropUploadUrls(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropUrls = n;
}

// Applies to files from commit and folders from createFolderNotCheck. Files count from 800000 and
// folders from 900000 with one shared counter, so the ranges meet only after 100000 new entries.
void FakeTarvo::setNumericIds(bool numeric)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_numericIds = numeric;
}

// Tasks copy the script when they start, so a change here affects later tasks and not those
// already running.
void FakeTarvo::scriptTasks(const TaskScript &script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_taskScript = script;
}

// A high-water mark. A task counts as running from its start until a check first reports an end
// status, so one that is never checked keeps counting.
int FakeTarvo::maxRunningTasks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxRunning;
}

std::map<std::string, int> FakeTarvo::taskChecks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, int> out;
    for (const auto &[id, t] : m_tasks)
        out[id] = t.checks;
    return out;
}

std::string FakeTarvo::newId(const char *prefix, int n) const
{
    return prefix + std::to_string(n);
}

nlohmann::ordered_json FakeTarvo::entryJson(const RemoteEntry &e) const
{
    nlohmann::ordered_json j{{"id", e.id}, {"name", e.name}};
    if (!e.folder) {
        // Files report their size and a digest computed afresh from the current bytes, so
        // setRemoteContent shows up at once. An entry without stored contents gets the digest of
        // an empty file.
        j["size"] = e.size;
        j["md5"] = Md5Hex(m_files.count(e.id) ? m_files.at(e.id) : std::string());
    } else {
        j["md5"] = "";
    }
    j["rev"] = "1";
    j["parentId"] = e.parentId;
    j["createDate"] = kTreeDate;
    j["lastOpTime"] = kTreeDate;
    return j;
}

// Starts a batch task. What it does to the tree happens at once when the
// script lets it succeed; its status only shows through checkBatchTask.
nlohmann::ordered_json FakeTarvo::startTask(const std::string &type, const std::vector<std::string> &ids,
                                            const std::string &target)
{
    using nlohmann::ordered_json;
    Task t;
    t.type = type;
    // Never left empty, since the last element is read below and in checkTask. Without a script
    // the first check already reports 4.
    t.statuses = m_taskScript.statuses.empty() ? std::vector<int>{4} : m_taskScript.statuses;
    // A negative number in the script stands for all ids of the task.
    t.succeeded = m_taskScript.succeeded < 0 ? static_cast<long long>(ids.size()) : m_taskScript.succeeded;
    t.failed = m_taskScript.failed;
    t.ids = ids;
    t.target = target;
    // The tree changes only if the last status is 4 and at least one success is reported. It then
    // changes for all ids, even when the reported number is smaller.
    if (t.statuses.back() == 4 && t.succeeded > 0) {
        for (const std::string &id : ids) {
            if (type == "DELETE")
                removeLocked(id);
            for (RemoteEntry &e : m_tree) {
                if (type == "MOVE" && e.id == id)
                    e.parentId = target;
            }
        }
    }
    const std::string taskId = "T" + std::to_string(m_nextTask++);
    m_tasks[taskId] = t;
    // Counted up before the comparison, so the new task is included in the maximum.
    m_maxRunning = std::max(m_maxRunning, ++m_running);
    return ordered_json{{"code", 200},
                        {"message", "success"},
                        {"data", {{"taskIdList", {taskId}}, {"taskType", type}, {"targetFolderId", target}}}};
}

nlohmann::ordered_json FakeTarvo::checkTask(const std::string &id)
{
    using nlohmann::ordered_json;
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return ordered_json{{"code", 500}, {"message", "任务不存在"}};
    Task &t = it->second;
    // Each check moves one status on and then stays at the last: with 1, 2, 4 the fourth check
    // reports 4 again.
    const size_t at = std::min(static_cast<size_t>(t.checks), t.statuses.size() - 1);
    ++t.checks;
    const int status = t.statuses[at];
    // A status above 3 ends the task. The flag makes sure that repeated checks lower the running
    // count only once.
    if (status > 3 && !t.ended) {
        t.ended = true;
        --m_running;
    }
    // The counts stay 0 until the status is 4, so a client cannot read results from an unfinished
    // task.
    ordered_json data{{"failedCount", status == 4 ? t.failed : 0},
                      {"subTaskCount", static_cast<long long>(t.ids.size())},
                      {"skipCount", 0},
                      {"successedCount", status == 4 ? t.succeeded : 0},
                      {"taskId", id},
                      {"taskStatus", status}};
    return ordered_json{{"code", 200}, {"message", "success"}, {"data", data}};
}

// The calls of orvane's client: account, metadata, folders, renames and
// batch tasks.
nlohmann::ordered_json FakeTarvo::handleFamily(const std::string &path, const nlohmann::ordered_json &body,
                                               bool &handled)
{
    using nlohmann::ordered_json;
    ordered_json ok{{"code", 200}, {"message", "success"}};
    const ordered_json notFound{{"code", 500}, {"message", "文件或文件夹不存在"}};
    handled = true;
    // Returns a pointer into m_tree, which is valid only until an entry is added or removed.
    auto find = [&](const std::string &id) -> RemoteEntry * {
        for (RemoteEntry &e : m_tree) {
            if (e.id == id)
                return &e;
        }
        return nullptr;
    };
    if (path == "/auth/through/login/pwd") {
        const std::string account = body.value("account", "");
        const std::string password = body.value("password", "");
        const std::string time = body.value("time", "");
        const std::string random = body.value("random", "");
        std::string sign;
        // The signature is the MD5 of account, password, time and random joined in that order, in
        // lower-case hex, unlike the upper-case file digests.
        for (unsigned char c : Md5Raw(account + password + time + random)) {
            static const char *digits = "0123456789abcdef";
            sign += digits[c >> 4];
            sign += digits[c & 15];
        }
        // The order of the tests matters: random is known to have 1 to 10 characters before stoll
        // sees it, so it can be neither empty nor too large to convert. 2147483647 is the highest
        // value accepted.
        if (body.value("sign", "") != sign || body.value("phone", "") != account || time.size() != 13 ||
            random.empty() || random.size() > 10 || std::stoll(random) > 0x7fffffffLL) {
            // The mutex is already held by handleApi, so the locking variant would deadlock.
            addErrorLocked(path + ": login body");
            return ordered_json{{"code", 400}, {"message", "签名错误"}};
        }
        // Wrong credentials are an expected case for a test, so they get an error reply but no
        // entry in errors().
        if (account != m_keys.username || password != m_keys.password)
            return ordered_json{{"code", 500}, {"message", "用户名或密码错误"}};
        ok["data"] = {{"userId", m_keys.userId}, {"userCloudStorageRelations", ordered_json::array()},
                      {"token", m_keys.token}};
        return ok;
    }
    if (path == "/family/user/info/getUserInfo") {
        ok["data"] = ordered_json::object();
        // The id is sent as a number here but as text in the login reply; the check keeps stoll
        // from throwing on an empty one.
        if (!m_keys.userId.empty())
            ok["data"]["userId"] = std::stoll(m_keys.userId);
        return ok;
    }
    if (path == "/family/user/cloudStorage/getByUserId") {
        ok["data"] = ordered_json::array({{{"id", "1"}, {"folderId", "-11"}, {"name", "home"}, {"userId", m_keys.userId}}});
        return ok;
    }
    if (path == "/family/file/getFileInfo" || path == "/family/file/getFolderInfo") {
        const std::string id = textMember(body, "fileId");
        // The root folder has no entry in m_tree, so it is answered by hand.
        if (id == "-11") {
            ok["data"] = {{"id", -11}, {"name", ""}, {"md5", ""}, {"parentId", 0}};
            return ok;
        }
        RemoteEntry *e = find(id);
        if (e == nullptr)
            return notFound;
        ok["data"] = entryJson(*e);
        return ok;
    }
    if (path == "/family/file/createFolderNotCheck") {
        const std::string parent = textMember(body, "ParentFolderId");
        const std::string name = textMember(body, "folderName");
        if (!body.contains("ParentFolderId") || name.empty() || (parent != "-11" && find(parent) == nullptr))
            return ordered_json{{"code", 500}, {"message", "父目录不存在"}};
        // Stricter than createFolderPC: a file of the same name is a conflict too, and the reply
        // carries no id of the existing entry.
        for (const RemoteEntry &e : m_tree) {
            if (e.parentId == parent && e.name == name)
                return ordered_json{{"code", 500}, {"message", "同名文件夹已存在"}};
        }
        const std::string id = m_numericIds ? newId("", 900000 + m_nextNumeric++) : "D" + std::to_string(m_nextFolder++);
        m_tree.push_back({id, parent, name, true, 0});
        ok["data"] = entryJson(m_tree.back());
        return ok;
    }
    if (path == "/family/file/renameFile" || path == "/family/file/renameFolder") {
        const bool file = path == "/family/file/renameFile";
        RemoteEntry *e = find(textMember(body, file ? "fileId" : "folderId"));
        const std::string name = textMember(body, file ? "destFileName" : "destFolderName");
        // The call must fit the kind of the entry, so renaming a folder through renameFile is
        // answered as not found.
        if (e == nullptr || e->folder == file)
            return notFound;
        // Only siblings conflict. Leaving out the entry itself lets a rename to its current name
        // succeed.
        for (const RemoteEntry &o : m_tree) {
            if (o.parentId == e->parentId && o.name == name && o.id != e->id)
                return ordered_json{{"code", 500}, {"message", "同名文件已存在"}};
        }
        e->name = name;
        ok["data"] = entryJson(*e);
        return ok;
    }
    if (path == "/family/task/status/addTask") {
        std::vector<std::string> ids;
        for (const auto &d : body.value("taskStatusDetailDTOList", ordered_json::array())) {
            const std::string id = textMember(d, "fileId");
            // All ids are checked before the task starts, so one unknown id leaves the others
            // where they are.
            if (find(id) == nullptr)
                return notFound;
            ids.push_back(id);
        }
        const std::string target = textMember(body, "targetFolderId");
        // The target must be a known entry or the root, which is named by its fixed id because the
        // tree does not contain it.
        if (body.value("taskType", "") != "MOVE" || ids.empty() || (target != "-11" && find(target) == nullptr))
            return ordered_json{{"code", 500}, {"message", "参数错误"}};
        return startTask("MOVE", ids, target);
    }
    if (path == "/family/task/status/checkBatchTask")
        return checkTask(body.value("taskId", ""));
    // Accepted without touching the task: its moves stay done and it still counts as running until
    // a check ends it.
    if (path == "/family/task/status/cancelBatchTask")
        return ok;
    handled = false;
    return ok;
}

} // namespace orvane::faketarvo
