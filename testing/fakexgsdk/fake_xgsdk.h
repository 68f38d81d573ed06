// Test-side handle on the stand-in DLP vendor library (fake_xgsdk.cpp).
//
//   testing::FakeXgSdk fake;                 // loads it and resets its state
//   testing::ProgramFilesWithXgSdk pf;       // the platform finds it there
//   fake.SetCode("XG_Init", 130);
//   ... run the binding ...
//   auto inits = fake.CallsOf("XG_Init");    // the arguments of each call
//
// The test and the binding share one loaded copy of the library (the loader
// maps a file once), so what the test sets is what the binding meets.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/pkg/win/linux_platform.h"
#include "internal/pkg/win/platform.h"

namespace orvane::testing {

// Where the build put the two libraries (fake_xgsdk_paths.cpp).
const char* FakeXgSdkPath();
const char* NoResolverLibraryPath();

class FakeXgSdk {
 public:
  // One recorded call: the entry point's name, then its arguments as text.
  using Call = std::vector<std::string>;

  FakeXgSdk() {
    handle_ = dlopen(FakeXgSdkPath(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load the stand-in library: ") + dlerror());
    reset_ = Sym<void (*)()>("fakexg_Reset");
    setCode_ = Sym<void (*)(const char*, int32_t)>("fakexg_SetCode");
    hide_ = Sym<void (*)(const char*)>("fakexg_Hide");
    setHeadLen_ = Sym<void (*)(uint32_t)>("fakexg_SetHeadLen");
    live_ = Sym<int32_t (*)()>("fakexg_LiveHeaders");
    inited_ = Sym<int32_t (*)()>("fakexg_Inited");
    calls_ = Sym<size_t (*)(char*, size_t)>("fakexg_Calls");
    reset_();
  }
  ~FakeXgSdk() { dlclose(handle_); }
  FakeXgSdk(const FakeXgSdk&) = delete;
  FakeXgSdk& operator=(const FakeXgSdk&) = delete;

  void Reset() { reset_(); }
  // The result code `entry` answers from now on (0: works again).
  void SetCode(const std::string& entry, int32_t code) { setCode_(entry.c_str(), code); }
  // The resolver answers a null address for `name`.
  void Hide(const std::string& name) { hide_(name.c_str()); }
  void SetHeadLen(uint32_t len) { setHeadLen_(len); }
  int32_t LiveHeaders() const { return live_(); }
  bool Inited() const { return inited_() != 0; }

  std::vector<Call> Calls() const {
    std::string text(calls_(nullptr, 0), '\0');
    text.resize(calls_(text.data(), text.size()));
    std::vector<Call> out;
    Call cur(1);
    for (char c : text) {
      if (c == '\x1e') {
        out.push_back(std::move(cur));
        cur = Call(1);
      } else if (c == '\x1f') {
        cur.emplace_back();
      } else {
        cur.back() += c;
      }
    }
    return out;
  }
  std::vector<Call> CallsOf(const std::string& name) const {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c[0] == name) out.push_back(c);
    }
    return out;
  }
  // The names of the calls, in order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& c : Calls()) out.push_back(c[0]);
    return out;
  }

 private:
  template <typename F>
  F Sym(const char* name) {
    void* p = dlsym(handle_, name);
    if (p == nullptr) throw std::runtime_error(std::string("stand-in library lacks ") + name);
    return reinterpret_cast<F>(p);
  }

  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*setCode_)(const char*, int32_t) = nullptr;
  void (*hide_)(const char*) = nullptr;
  void (*setHeadLen_)(uint32_t) = nullptr;
  int32_t (*live_)() = nullptr;
  int32_t (*inited_)() = nullptr;
  size_t (*calls_)(char*, size_t) = nullptr;
};

// A private Program Files folder installed as the platform's for the scope.
// With a library path, "DSOC/SDK/XGSdk.so" in it links to that library.
class ProgramFilesWithXgSdk {
 public:
  explicit ProgramFilesWithXgSdk(const std::string& library = FakeXgSdkPath()) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/orvane-pf-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/DSOC/SDK");
    if (!library.empty()) std::filesystem::create_symlink(library, LibraryPath());
    prev_ = win::SetPlatform(std::make_shared<platform>(dir_));
  }
  ~ProgramFilesWithXgSdk() {
    win::SetPlatform(prev_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramFilesWithXgSdk(const ProgramFilesWithXgSdk&) = delete;
  ProgramFilesWithXgSdk& operator=(const ProgramFilesWithXgSdk&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string LibraryPath() const { return dir_ + "/DSOC/SDK/XGSdk.so"; }

 private:
  class platform : public win::LinuxPlatform {
   public:
    explicit platform(std::string dir) : dir_(std::move(dir)) {}
    Result<std::string> GetKnownFolder(win::KnownFolder folder, bool create) override {
      if (folder == win::KnownFolder::ProgramFilesX86) return dir_;
      return LinuxPlatform::GetKnownFolder(folder, create);
    }

   private:
    std::string dir_;
  };

  std::string dir_;
  std::shared_ptr<win::Platform> prev_;
};

}  // namespace orvane::testing
