// The protection library's configuration and the tenant's protection
// switches it is built from.
//
// XgsdkConfig goes to the library as JSON with fixed keys in a fixed order;
// it holds the deployment's key, so its text is handed to the library and
// never written to a log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::dlp {

// The tenant's protection switches as the service returns them.
struct xgSettings {
  bool AntiClipboard = false;
  bool AntiCopy = false;
  bool AntiScreenCapture = false;
  bool AntiPrint = false;
  bool FloatWatermark = false;
  bool PrintWatermark = false;
  bool HalfMode = false;
  std::string FloatWatermarkContent;
  std::string PrintWatermarkContent;

  // What applies when the service cannot be asked: every switch on (the
  // protecting side), no watermark texts.
  static xgSettings Defaults();
};
ORVANE_JSON(xgSettings, AntiClipboard, AntiCopy, AntiScreenCapture, AntiPrint, FloatWatermark, PrintWatermark, HalfMode,
            FloatWatermarkContent, PrintWatermarkContent)

// Module switches, each "1" or "0".
struct XgModules {
  std::string AntiClipboard;
  std::string AntiScreenCapture;
  std::string AntiPrint;
  std::string FloatWaterMark;
  std::string PrintWaterMark;
  std::string HalfMode;
  std::string HighlightControlApp;
  std::string FileProcessingOperation;
  std::string OutgoingProcessingOperation;
  std::string UploadPrintLog;
  std::string UploadPrintSnapshot;
};
ORVANE_JSON(XgModules, AntiClipboard, AntiScreenCapture, AntiPrint, FloatWaterMark, PrintWaterMark, HalfMode,
            HighlightControlApp, FileProcessingOperation, OutgoingProcessingOperation, UploadPrintLog,
            UploadPrintSnapshot)

struct XgUser {
  std::string EnterpriseID;
  std::string Key;
  std::string UserID;
  std::string FileLevel;
  std::string UserData;
  std::string Company;
};
ORVANE_JSON(XgUser, EnterpriseID, Key, UserID, FileLevel, UserData, Company)

struct XgFileLevelName {
  int32_t FileLevel = 0;
  std::string Name;
};
ORVANE_JSON(XgFileLevelName, FileLevel, Name)

struct XgFileLevelPermission {
  std::vector<int32_t> Read;
  std::vector<int32_t> Write;
  std::vector<int32_t> Print;
  std::vector<int32_t> Decrypt;
  std::vector<int32_t> Outside;
};
ORVANE_JSON(XgFileLevelPermission, Read, Write, Print, Decrypt, Outside)

struct XgWaterMarkLine {
  std::string Line;
};
ORVANE_JSON(XgWaterMarkLine, Line)

struct XgWaterMark {
  std::string Incline;
  std::string Transparency;
  std::string LineNum;
  std::string Size;
  std::string Font;
  std::string Color;
  std::vector<XgWaterMarkLine> Lines;
};
ORVANE_JSON(XgWaterMark, Incline, Transparency, LineNum, Size, Font, Color, Lines)

struct XgOutside {
  int32_t OpenCount = 0;
  int32_t OpenDays = 0;
  int32_t Print = 0;
};
ORVANE_JSON(XgOutside, OpenCount, OpenDays, Print)

struct XgsdkConfig {
  XgModules Modules;
  std::string UseOldEncrypt;
  std::string TemplatePath;
  std::string DynamicConfigPath;
  XgUser User;
  std::vector<XgFileLevelName> FileLevelName;
  XgFileLevelPermission FileLevelPermission;
  std::string AntiScreenCaptureMark;
  XgWaterMark FloatWaterMark;
  XgWaterMark PrintWaterMark;
  XgOutside Outside;

  // The JSON text handed to the library.
  std::string String() const;
  // Writes the tenant's switches into the modules and the watermark lines.
  void SetModuleConfig(const xgSettings& settings);
};
void to_json(Json& j, const XgsdkConfig& c);
void from_json(const Json& j, XgsdkConfig& c);

// The built-in template every configuration starts from, as JSON text. The
// deployment's values of "user" are empty here: they are settings of the
// installation and are filled in after decoding.
extern const char* const kXgsdkConfigTemplate;

// The program categories whose protection the library enables, as the
// group JSON it takes.
std::string ProgramGroupJson();

}  // namespace orvane::dlp
