// The entry of orvane: parses the command line, answers -version and runs
// the decrypt mode.
#include <clocale>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "internal/pkg/plugins/etffile/decrypt_mode.h"
#include "internal/pkg/version/version.h"
#include "libs/flags/flags.h"
#include "libs/log/log.h"

namespace {

using orvane::Error;
namespace flags = orvane::libs::flags;

// An unsigned flag of `bits` bits, written in decimal.
class UintValue : public flags::Value {
 public:
  UintValue(uint64_t* p, int bits) : p_(p), bits_(bits) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (text.empty() || end != text.data() + text.size()) return Error("parse error");
    if (ec == std::errc::result_out_of_range || (bits_ < 64 && v >> bits_ != 0)) return Error("value out of range");
    *p_ = v;
    return {};
  }
  std::string TypeName() const override { return "uint"; }

 private:
  uint64_t* p_;
  int bits_;
};

struct Options {
  bool enableWebsocket = false;
  std::string endpoint;
  std::string clientUUID;
  std::string username;
  std::string password;
  std::string accessKey;
  std::string secretKey;
  bool autoCreatePath = false;
  std::string localPath;
  std::string remotePath;
  int64_t remotePathID = -1;
  uint64_t port = 0;
  uint64_t parentProcessID = 0;
  uint64_t checkParentProcessInterval = 10;
  bool version = false;
  bool pprof = false;
  bool decryptFile = false;
};

void Register(flags::FlagSet& fs, Options& o) {
  fs.BoolVar(&o.enableWebsocket, "enable-websocket", false, "是否启动websocket");
  fs.StringVar(&o.endpoint, "endpoint", "", "http server: http://127.0.0.1:8080");
  fs.StringVar(&o.clientUUID, "client-uuid", "", "client-uuid");
  fs.StringVar(&o.username, "username", "", "用户名");
  fs.StringVar(&o.password, "password", "", "用户的密码");
  fs.StringVar(&o.accessKey, "access-key", "", "access key");
  fs.StringVar(&o.secretKey, "secret-key", "", "secret key");
  fs.BoolVar(&o.autoCreatePath, "auto-create-path", false, "如果目录不存在,是否自动创建,默认为否");
  fs.StringVar(&o.localPath, "local-path", "", "本地同步目录");
  fs.StringVar(&o.remotePath, "remote-path", "", "云端同步目录");
  fs.IntVar(&o.remotePathID, "remote-path-id", -1, "云端同步目录的id");
  fs.Var(std::make_unique<UintValue>(&o.port, 64), "port", "本地监控端口");
  fs.Var(std::make_unique<UintValue>(&o.parentProcessID, 64), "parent-process-id",
         "如果提供这个值，则会定期检查该进程是否存在。如果不存在则退出");
  fs.Var(std::make_unique<UintValue>(&o.checkParentProcessInterval, 64), "check-parent-process-interval",
         "定期检查父进程的间隔");
  fs.BoolVar(&o.version, "version", false, "查询版本信息");
  fs.BoolVar(&o.pprof, "pprof", false, "pprof");
  fs.BoolVar(&o.decryptFile, "decrypt-file", false, "解密文件");
}

}  // namespace

int main(int argc, char** argv) {
  // libarchive converts entry names through the locale; without a UTF-8
  // one, names outside ASCII fail.
  std::setlocale(LC_CTYPE, "C.UTF-8");

  flags::FlagSet& fs = flags::CommandLine();
  orvane::libs::Logging();  // registers the logger's own options
  orvane::etffile::RegisterFlags(fs);
  static Options opts;
  Register(fs, opts);
  fs.Parse(argc, argv);  // a bad command line ends the process here
  // Parsing stops at the first argument that is not a flag. Whatever
  // follows it would be dropped without a word: "-auto-create-path true
  // -port 8080" would run without its port (a bool flag takes its value as
  // -flag=value). Refuse the command line like any other bad one.
  if (!fs.Args().empty()) {
    std::cerr << "unexpected argument: " << fs.Args().front()
              << " (flags come first; a bool flag takes its value as -flag=value)\n";
    fs.PrintUsage();
    return 2;
  }

  if (opts.version) {
    orvane::version::Print(std::cout);
    return 0;
  }
  if (opts.decryptFile) {
    orvane::etffile::ReadFromStdIoAndDecrypt();
    return 0;
  }

  // The sync service (back end, folders, control API) is not part of this
  // build yet: there is nothing to run.
  fs.PrintUsage();
  return 1;
}
