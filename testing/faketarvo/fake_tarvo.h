#pragma once

#include "libs/core/json.h"  // every integer read through the checked conversion

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
}

namespace orvane::faketarvo {

// The values a client shares with the service. Tests make their own.
struct Keys
{
    std::string bodyKey;    // AES-128 key of request and reply bodies (16 bytes)
    std::string infoKey;    // AES-128 key of the "remoteInfo" header (16 bytes)
    std::string longKey;    // expected "encrypted-key" header
    std::string token;      // expected "Authorization"; empty: none may be sent
    std::string remoteInfo; // expected plain client-info text, byte for byte
    // The password login ("/auth/through/login/pwd"): the account it accepts
    // and the user id the service reports (also getUserInfo's).
    std::string username;
    std::string password;
    std::string userId;
};

// How the batch tasks (move, delete) that the service starts from now on
// report themselves: the status of each check in turn (the last one
// repeats) and the counts of the final report (-1: every item succeeded).
struct TaskScript
{
    std::vector<int> statuses{4};
    long long succeeded = -1;
    long long failed = 0;
};

struct Call
{
    std::string path;
    nlohmann::ordered_json body;
    std::map<std::string, std::string> headers;
};

struct Upload
{
    std::string fileName;
    long long fileSize = 0;
    long long sliceSize = 0;
    std::map<int, std::string> expectedMd5; // part -> Base64 digest from partInfo
    std::map<int, std::string> parts;       // part -> bytes received
    bool committed = false;
    nlohmann::ordered_json commitBody;
};

// One entry of the fake's remote tree.
struct RemoteEntry
{
    std::string id;
    std::string parentId;
    std::string name;
    bool folder = false;
    long long size = 0;
};

// An in-process fake of the second service on 127.0.0.1. It decrypts every
// API body with the test's keys, checks the client-info header and the
// session headers exactly, answers with the encrypted envelope, and plays
// the service's codes when told to. Part URLs check their presigned headers
// and the part digest; downloads serve ranges and may redirect first.
// Every mismatch is recorded in errors() and answered with HTTP 400/403.
class FakeTarvo
{
public:
    explicit FakeTarvo(Keys keys);
    ~FakeTarvo();
    FakeTarvo(const FakeTarvo &) = delete;
    FakeTarvo &operator=(const FakeTarvo &) = delete;

    std::string baseUrl() const;

    // The next `times` calls of path answer {"code":code,"message":message}.
    void failNext(const std::string &path, int code, const std::string &message, int times = 1);
    // The next `times` calls of path answer with this HTTP status.
    void httpStatusNext(const std::string &path, int status, int times = 1);
    // The next `times` calls of path answer this plain (unencrypted) body.
    void plainNext(const std::string &path, const std::string &body, int times = 1);
    // The next call of path answers this encrypted envelope (any JSON).
    void replyNext(const std::string &path, const nlohmann::ordered_json &reply);
    // initMultiUpload answers fileDataExists "1".
    void setFileDataExists(bool exists);
    // The next `times` PUTs of part n answer 403 after reading the body.
    void failPart(int n, int times = 1);
    // getMultiUploadUrls answers this many entries fewer than asked for.
    void dropUploadUrls(int n);
    // New folders, committed files and tasks get decimal ids (as the sync
    // client of orvane reads them) instead of the "D1"/"FU1" forms.
    void setNumericIds(bool numeric);
    void scriptTasks(const TaskScript &script);
    // The most batch tasks that were running (started and not yet reported
    // ended) at one time, and the checks each task got.
    int maxRunningTasks() const;
    std::map<std::string, int> taskChecks() const;

    // Downloads: a file served at /dl/<id>, after `redirects` 302 answers.
    void addFile(const std::string &id, const std::string &content);
    std::string downloadUrl(const std::string &id, int redirects = 0) const;
    // Downloads hold their answer until released (or the fake ends).
    void stallDownloads(bool stall);
    // The next `times` downloads announce their whole length, send `bytes`
    // bytes of the body and then drop the connection, as a broken network
    // does mid-transfer.
    void cutDownloads(long long bytes, int times = 1);
    // A new version of file `id` (this content) takes the old one's place as
    // soon as a cut answer of it has been sent: the file changed between two
    // attempts of a download.
    void changeAfterCut(const std::string &id, const std::string &content);
    // The next `times` downloads send their bytes with the first one
    // altered, as a damaged copy in storage would.
    void corruptDownloads(int times = 1);
    // Waits until `n` download requests arrived (false after `ms`).
    bool waitDownloads(int n, int ms) const;

    // The remote tree, shared by the person and the company space. Files
    // are also served as downloads under their id. Listings page the
    // children of a folder (person: files first, then folders; company: in
    // the order they were added); the getFileDownloadUrl calls hand out the
    // download URL of a file; folder creation adds folders (the person
    // space finds the parent by "relativePath" below "parentFolderId") and
    // answers an existing name with its id and an "exists" message.
    void addRemoteFolder(const std::string &parentId, const std::string &id, const std::string &name);
    void addRemoteFile(const std::string &parentId, const std::string &id, const std::string &name,
                       const std::string &content);
    std::vector<RemoteEntry> remoteChildren(const std::string &parentId) const;
    // Changes the content of a remote file; removes an entry with everything
    // below it. Committed uploads land in the tree too (replacing a file of
    // the same name in their folder), and the recycle bin removes entries.
    void setRemoteContent(const std::string &id, const std::string &content);
    void removeRemote(const std::string &id);
    // Everything below a folder: "/"-separated path -> content, folders
    // with a trailing "/" and no content.
    std::map<std::string, std::string> remoteTree(const std::string &rootId) const;

    std::vector<Call> calls(const std::string &path = {}) const;
    // The part uploads and downloads as they arrived: the request target
    // (path and query) in `path`, no body.
    std::vector<Call> rawCalls() const;
    std::vector<std::string> errors() const;
    std::vector<std::string> ranges() const;
    int putCount() const;
    int downloadRequests() const;
    std::map<std::string, Upload> uploads() const;
    // Marks parts as already held by an upload (resume tests).
    void holdParts(const std::string &uploadId, const std::map<int, std::string> &parts);

private:
    struct Script
    {
        int code = 0;
        int status = 0;
        std::string plain;
        bool hasPlain = false;
        std::string message;
        nlohmann::ordered_json reply;
        bool hasReply = false;
    };
    void install();
    nlohmann::ordered_json handleApi(const std::string &path, const nlohmann::ordered_json &body);
    nlohmann::ordered_json handleTree(const std::string &path, const nlohmann::ordered_json &body, bool &handled);
    std::vector<RemoteEntry> childrenLocked(const std::string &parentId, bool filesFirst) const;
    void addError(const std::string &text);
    void addErrorLocked(const std::string &text);
    void removeLocked(const std::string &id);
    void setContentLocked(const std::string &id, const std::string &content);

    Keys m_keys;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_stopping = false;
    bool m_stall = false;
    long long m_cutAfter = 0;
    int m_cuts = 0;
    std::map<std::string, std::string> m_afterCut;
    int m_corrupt = 0;
    bool m_dataExists = false;
    std::map<int, int> m_partFailures;
    int m_puts = 0;
    int m_downloads = 0;
    int m_nextUpload = 1;
    std::map<std::string, std::vector<Script>> m_scripts;
    std::vector<Call> m_calls;
    std::vector<Call> m_rawCalls;
    void recordRaw(const httplib::Request &req);
    std::vector<std::string> m_errors;
    std::vector<std::string> m_ranges;
    std::map<std::string, Upload> m_uploads;
    std::map<std::string, std::string> m_files;
    std::vector<RemoteEntry> m_tree;
    int m_nextFolder = 1;

    struct Task
    {
        std::string type;
        std::vector<int> statuses;
        long long succeeded = 0;
        long long failed = 0;
        int checks = 0;
        bool ended = false;
        std::vector<std::string> ids;  // the items it works on
        std::string target;            // MOVE: the target folder
    };
    nlohmann::ordered_json startTask(const std::string &type, const std::vector<std::string> &ids,
                                     const std::string &target);
    nlohmann::ordered_json checkTask(const std::string &id);
    nlohmann::ordered_json handleFamily(const std::string &path, const nlohmann::ordered_json &body, bool &handled);
    nlohmann::ordered_json entryJson(const RemoteEntry &e) const;
    std::string newId(const char *prefix, int n) const;
    bool m_numericIds = false;
    int m_nextNumeric = 1;
    int m_dropUrls = 0;
    TaskScript m_taskScript;
    std::map<std::string, Task> m_tasks;
    int m_nextTask = 1;
    int m_running = 0;
    int m_maxRunning = 0;
    std::map<std::string, std::string> m_uploadParents; // upload id -> parentFolderId of its init
};

// Helpers the tests share with the fake.
std::string AesEcbEncrypt(const std::string &key, const std::string &plain);
std::string AesEcbDecrypt(const std::string &key, const std::string &cipher); // padding removed
std::string Base64(const std::string &raw);
std::string Unbase64(const std::string &text);
std::string Md5Raw(const std::string &data);

} // namespace orvane::faketarvo
