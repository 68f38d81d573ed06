/*
 * Decrypts one file named by a token on standard input, then opens the result on the desktop.
 * RunDecryptMode drives the steps in order: read the token, decode Base64 and JSON, choose a
 * destination, call Decrypt, and let OpenTarget decide what fileopener gets. A step that fails
 * stops the run with an exit code, and errors from Decrypt are mapped by exitCodeOf.
 * RunDecryptMode returns the code, and ReadFromStdIoAndDecrypt is the wrapper that ends the
 * process with it.
 */
#include "internal/pkg/plugins/etffile/decrypt_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "internal/pkg/fileopener/fileopener.h"
#include "internal/pkg/plugins/etffile/etf_file.h"
#include "internal/pkg/plugins/etffile/simple_logger.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::etffile {

namespace {

// Null until RegisterFlags has run; ReadFromStdIoAndDecrypt takes null as debug off.
bool* debugDecrypt = nullptr;

// Extensions whose files start a program (or a script host) when handed to
// the desktop; such a result is shown in its folder, never opened.
constexpr std::string_view kLauncherExtensions[] = {
    ".exe", ".bat", ".cmd", ".com", ".msi", ".lnk", ".js", ".vbs", ".ps1", ".jar", ".sh",
    ".desktop", ".appimage", ".scr", ".pif", ".hta", ".wsf", ".vbe", ".jse",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A new folder for this run only, so nothing of another user (or a link
// planted in the shared temporary directory) is written through.
Result<std::string> PrivateTempDir() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec) base = "/tmp";
  std::string tmpl = base + "/orvane-decrypt-XXXXXX";
  // mkdtemp replaces the six X's in place, so tmpl must be writable and afterwards holds the real
  // path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error(libs::Sprintf("mkdtemp %s: %s", tmpl, std::strerror(errno))));
  return tmpl;
}

}  // namespace

void RegisterFlags(libs::flags::FlagSet& fs) { debugDecrypt = fs.Bool("debug-decrypt", false, "设置解密debug模式"); }

int exitCodeOf(const Error& err) {
  // Compares the error itself, so either of these two wrapped in another error ends up as
  // ExitOtherFailure.
  if (err.SameAs(invalidEncryptFile)) return ExitNotEncryptFile;
  if (err.SameAs(invalidPassword)) return ExitWrongPassword;
  return ExitOtherFailure;
}

void processErr(const Error& err) { std::exit(exitCodeOf(err)); }

void ReadFromStdIoAndDecrypt() {
  int code = RunDecryptMode(std::cin, std::cout, std::cerr, debugDecrypt != nullptr && *debugDecrypt);
  if (code != ExitDecrypted) {
    std::cout.flush();
    std::cerr.flush();
    std::exit(code);
  }
}

// Packs four characters at a time into 24 bits, then writes up to three bytes. "Zm8=" has the
// values 25, 38, 60 and a pad counted as 0, which makes 0x666F00; the one pad drops the last byte
// and leaves "fo".
Result<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) { return Fail(libs::Sprintf("illegal base64 data at input byte %d", at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      // A length that isn't a multiple of four ends here: "Zg" fails at offset 2.
      if (i + k >= text.size()) return illegal(i + k);
      char c = text[i + k];
      // Padding only at the end: "xx==" or "xxx=".
      if (c == '=' && k >= 2 && i + 4 == text.size() && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return illegal(i + k);
      v[k] = value(c);
      if (v[k] < 0) return illegal(i + k);
    }
    // "Zh==" makes 0x661000 here; its low 16 bits aren't zero, so the check below refuses it at
    // offset 1, the "h".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits that padding drops must be zero, so every text has one decoding.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return illegal(i + 4 - pad - 1);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
  }
  return out;
}

bool IsProgramOrLauncher(const std::string& path) {
  struct stat st;
  // Folders normally carry exec bits too, so the regular-file test must come before the mode test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) != 0) return true;
  // Without a "/", rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path as the
  // name.
  const std::string name = Lower(path.substr(path.rfind('/') + 1));
  return std::any_of(std::begin(kLauncherExtensions), std::end(kLauncherExtensions),
                     [&](std::string_view ext) { return name.size() > ext.size() && name.ends_with(ext); });
}

std::string OpenTarget(const std::vector<std::string>& created, int64_t mode, const std::string& destDir) {
  if (created.size() == 1 && mode == 1) {
    if (IsProgramOrLauncher(created[0])) return std::filesystem::path(created[0]).parent_path().string();
    return created[0];
  }
  return destDir;
}

int RunDecryptMode(std::istream& in, std::ostream& out, std::ostream& err, bool debug) {
  std::string token;
  // Extraction stops at white space, so a newline after the token doesn't reach DecodeBase64,
  // which would reject it.
  if (!(in >> token)) {
    err << libs::Sprintf("fail to read decrypt input: %v\n", in.eof() ? "EOF" : "read error");
    return ExitBadInput;
  }
  auto raw = DecodeBase64(token);
  if (!raw) {
    err << "fail to base64-decode password" << raw.error().Message() << "\n";
    return ExitBadInput;
  }
  auto input = DecodeJson<DecryptInput>(*raw);
  if (!input) {
    out << libs::Sprintf("cannot unmarshal: %v\n", input.error());
    return ExitBadInput;
  }
  if (debug) {
    // Works on a copy, because Decrypt still needs the password that is cleared here.
    DecryptInput shown = *input;
    shown.Password.clear();
    out << libs::Sprintf("decoded decrypt input: %v\n", ToJsonText(shown, 2));
  }

  std::string destDir;
  if (input->Mode == 2) {
    destDir = input->SaveDir;
  } else {
    auto dir = PrivateTempDir();
    if (!dir) {
      err << libs::Sprintf("fail to create decrypt dir: %v\n", dir.error());
      return ExitOtherFailure;
    }
    destDir = *dir;
  }

  simpleLogger logger(out, err);
  auto created = Decrypt(logger, input->Password, input->FilePath, destDir);
  if (!created) return exitCodeOf(created.error());

  const std::string target = OpenTarget(*created, input->Mode, destDir);
  if (Error e = fileopener::Open(target)) {
    err << libs::Sprintf("fail to open file '%v': %v\n", target, e);
    return exitCodeOf(e);
  }
  return ExitDecrypted;
}

}  // namespace orvane::etffile
