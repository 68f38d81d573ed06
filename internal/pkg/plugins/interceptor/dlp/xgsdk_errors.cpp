/*
 * Turns the library's numeric result codes into Error values that carry both a readable text and
 * the code itself. mapError looks the code up in a fixed table and falls back to the bare number
 * when the table has no entry.
 */
#include "internal/pkg/plugins/interceptor/dlp/xgsdk_errors.h"

#include <unordered_map>

#include "libs/fmtv/fmtv.h"

namespace orvane::dlp {
namespace {

// Built on the first call and only read afterwards. C++ makes the initialisation of a local static
// thread-safe, which matters because calls into the library run in parallel and several can fail
// at once. Some codes share a text, such as 24 and 35, so the text alone does not identify a code.
const std::unordered_map<int32_t, const char*>& Texts() {
  static const std::unordered_map<int32_t, const char*> m = {
      {0, "成功"},
      {1, "其他"},
      {2, "JSON解析失败"},
      {3, "xgconfig.xml异常"},
      {4, "catch到的异常"},
      {5, "从cfg.xml内容中获取key或EnterpriseID或UserID失败"},
      {6, "传入了某些接口中未定义的version标识"},
      {7, "签名校验失败"},
      {8, "enterpriseID错误"},
      {10, "配置文件不存在"},
      {11, "配置文件xml初始化失败"},
      {12, "配置文件删除失败"},
      {13, "配置文件重命名失败"},
      {14, "配置文件写入内容为空"},
      {15, "配置文件打开文件失败"},
      {16, "配置文件写入文件失败"},
      {17, "配置文件重命名文件失败"},
      {18, "XGConfig.xml不存在"},
      {20, "XGConfigTemplate.xml不存在"},
      {21, "设置加密目录时内核dll缺失或不存在"},
      {22, "设置加密目录时内核dll异常"},
      {23, "设置加密目录时内核dll调用失败"},
      {24, "传入的长度过小"},
      {30, "api通信返回为空"},
      {31, "api通信返回非200错误"},
      {35, "传入的长度过小"},
      {40, "文件不存在"},
      {41, "文件不是指定密钥的加密文件"},
      {42, "文件解密失败"},
      {43, "文件打开失败"},
      {44, "文件头读取失败"},
      {46, "SubType错误"},
      {47, "文件大小为0"},
      {48, "写文件失败"},
      {49, "待处理的是文件夹"},
      {50, "文件加密失败"},
      {51, "文件已是加密文件"},
      {52, "文件操作错误"},
      {60, "文件夹不存在"},
      {61, "文件夹解密部分文件失败"},
      {70, "自检程序ErrDetecter.exe不存在"},
      {71, "自检程序ErrDetecter.exe启动失败"},
      {72, "自检程序配置xml丢失"},
      {73, "自检程序配置xml异常"},
      {74, "组件缺失"},
      {75, "服务组件异常"},
      {76, "DLL组件异常"},
      {77, "内核异常"},
      {80, "处理的目录不存在"},
      {81, "扫描处理中临时文件创建失败"},
      {82, "配置文件保存异常"},
      {83, "配置文件不存在"},
      {90, "获取Permission超时"},
      {91, "Key为空"},
      {92, "回调函数返回失败"},
      {93, "XG_ERROR_PM_TIMEREXPIRE"},
      {100, "数据加解密失败"},
      {101, "加解密参数错误"},
      {102, "密钥不对"},
      {103, "文件头校验不对"},
      {104, "数据不是加密头"},
      {110, "IPC失败"},
      {111, "CALLBACK为空"},
      {112, "IPC繁忙中"},
      {120, "是例外的不处理文件"},
      {121, "不需要继续分发了"},
      {130, "初始化配置失败"},
      {140, "文件有解密标记"},
      {141, "文件头相关操作失败"},
      {143, "压缩包处理失败"},
      {160, "智能加密中落地加密已关闭"},
      {161, "智能加密中内容匹配结果不处理"},
      {162, "智能加密中内容匹配大于100m的文件不处理"},
      {163, "智能加密中内容无秘钥"},
      {164, "智能加密中出现了未定义的加密类型"},
  };
  return m;
}

}  // namespace

// Code 0 gives the empty Error, which tests as false, so callers can write the call and its check
// in one if. Code 102 gives "errcode: 102 - 密钥不对"; code 9, which has no entry, gives "errcode: 9".
Error mapError(int32_t code) {
  if (code == 0) return {};
  auto it = Texts().find(code);
  std::string msg = it == Texts().end() ? libs::Sprintf("errcode: %v", code)
                                        : libs::Sprintf("errcode: %v - %v", code, it->second);
  // The code travels along as an XgError, so a caller can tell failures apart without parsing the
  // message.
  return Error::Typed(std::move(msg), XgError{code});
}

}  // namespace orvane::dlp
