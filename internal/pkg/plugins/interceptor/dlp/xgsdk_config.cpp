/*
 * Converts the library's configuration between its struct and JSON, and writes the tenant's
 * switches into it. A configuration is decoded from the template text through from_json, adjusted
 * by SetModuleConfig and turned into the library's text by String, which goes through to_json. The
 * program group list is built separately and does not depend on the configuration.
 */
#include "internal/pkg/plugins/interceptor/dlp/xgsdk_config.h"

namespace orvane::dlp {

xgSettings xgSettings::Defaults() {
  xgSettings s;
  s.AntiClipboard = s.AntiCopy = s.AntiScreenCapture = s.AntiPrint = true;
  s.FloatWatermark = s.PrintWatermark = s.HalfMode = true;
  return s;
}

// Written by hand because several keys differ from the member names, such as "modules" for Modules
// and "useOldEncrypt" for UseOldEncrypt. Each key here must match the one in from_json, or a value
// would be lost between decoding and encoding.
void to_json(Json& j, const XgsdkConfig& c) {
  j = Json::object();
  j["modules"] = c.Modules;
  j["useOldEncrypt"] = c.UseOldEncrypt;
  j["templatePath"] = c.TemplatePath;
  j["dynamicConfigPath"] = c.DynamicConfigPath;
  j["user"] = c.User;
  j["FileLevelName"] = c.FileLevelName;
  j["FileLevelPermission"] = c.FileLevelPermission;
  j["AntiScreenCaptureMark"] = c.AntiScreenCaptureMark;
  j["FloatWaterMark"] = c.FloatWaterMark;
  j["PrintWaterMark"] = c.PrintWaterMark;
  j["Outside"] = c.Outside;
}

void from_json(const Json& j, XgsdkConfig& c) {
  // Throws, unlike the Error results used elsewhere in the binding, so code that decodes a
  // configuration has to expect an exception.
  if (!j.is_object()) throw std::runtime_error("expected an object for XgsdkConfig");
  jsonx::Take(j, "modules", c.Modules);
  jsonx::Take(j, "useOldEncrypt", c.UseOldEncrypt);
  jsonx::Take(j, "templatePath", c.TemplatePath);
  jsonx::Take(j, "dynamicConfigPath", c.DynamicConfigPath);
  jsonx::Take(j, "user", c.User);
  jsonx::Take(j, "FileLevelName", c.FileLevelName);
  jsonx::Take(j, "FileLevelPermission", c.FileLevelPermission);
  jsonx::Take(j, "AntiScreenCaptureMark", c.AntiScreenCaptureMark);
  jsonx::Take(j, "FloatWaterMark", c.FloatWaterMark);
  jsonx::Take(j, "PrintWaterMark", c.PrintWaterMark);
  jsonx::Take(j, "Outside", c.Outside);
}

std::string XgsdkConfig::String() const { return EncodeJson(Json(*this)); }

// Overwrites the switches that have a counterpart in the settings and leaves the other modules,
// such as UploadPrintLog, as they were. Note the spelling: FloatWatermark in the settings becomes
// FloatWaterMark in the modules.
void XgsdkConfig::SetModuleConfig(const xgSettings& s) {
  auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  Modules.AntiClipboard = flag(s.AntiClipboard);
  Modules.AntiScreenCapture = flag(s.AntiScreenCapture);
  Modules.AntiPrint = flag(s.AntiPrint);
  Modules.FloatWaterMark = flag(s.FloatWatermark);
  Modules.PrintWaterMark = flag(s.PrintWatermark);
  Modules.HalfMode = flag(s.HalfMode);
  // AntiCopy has no module of its own; the library covers it with the
  // highlighted controlled programs.
  Modules.HighlightControlApp = "1";
  // Assigned, not appended, so repeated calls do not pile up lines. An empty text still gives one
  // line: the template's empty list becomes a list with a single empty Line.
  FloatWaterMark.Lines = {XgWaterMarkLine{s.FloatWatermarkContent}};
  PrintWaterMark.Lines = {XgWaterMarkLine{s.PrintWatermarkContent}};
}

// The quoting of numbers follows the struct types. The "FileLevel" of "user" is a string field and
// is written "0", while the one in "FileLevelName" is an int32_t and is written 0. The text is a
// raw string, so a comment placed inside it would become part of the JSON.
const char* const kXgsdkConfigTemplate = R"json({
  "modules": {
    "AntiClipboard": "1",
    "AntiScreenCapture": "1",
    "AntiPrint": "1",
    "FloatWaterMark": "1",
    "PrintWaterMark": "1",
    "HalfMode": "1",
    "HighlightControlApp": "1",
    "FileProcessingOperation": "1",
    "OutgoingProcessingOperation": "0",
    "UploadPrintLog": "0",
    "UploadPrintSnapshot": "0"
  },
  "useOldEncrypt": "0",
  "templatePath": "",
  "dynamicConfigPath": "",
  "user": {
    "EnterpriseID": "",
    "Key": "",
    "UserID": "",
    "FileLevel": "0",
    "UserData": "",
    "Company": ""
  },
  "FileLevelName": [{"FileLevel": 0, "Name": ""}],
  "FileLevelPermission": {"Read": [0, 1], "Write": [0, 1], "Print": [0], "Decrypt": [0], "Outside": [0]},
  "AntiScreenCaptureMark": "",
  "FloatWaterMark": {"Incline": "1", "Transparency": "64", "LineNum": "9", "Size": "12", "Font": "宋体",
                     "Color": "11908533", "Lines": []},
  "PrintWaterMark": {"Incline": "1", "Transparency": "64", "LineNum": "5", "Size": "12", "Font": "宋体",
                     "Color": "11908533", "Lines": []},
  "Outside": {"OpenCount": 0, "OpenDays": 0, "Print": 0}
})json";

// Gives each program an object of its own inside one array, as in
// {"Groups":[{"办公类.PDF_Adobe":"1"},{"办公类.MS_Excel":"1"}]}. The names are sent as JSON keys, so
// they have to keep their exact spelling.
std::string ProgramGroupJson() {
  static const char* const kPrograms[] = {
      "办公类.PDF_Adobe", "办公类.MS_Excel",  "办公类.MS_PPT",         "办公类.MS_Visio", "办公类.MS_Word",
      "办公类.MS_写字板", "办公类.MS_记事本", "办公类.PDF_FoxitReader", "办公类.WPS",      "影音类.暴风影音",
      "绘图类.CorelDraw", "绘图类.MS_画图",   "绘图类.Photoshop",       "设计类.AutoCad",  "图片类.WPS_图片",
      "图片类.ACDSee",    "压缩类.WinRAR",
  };
  Json groups = Json::array();
  for (const char* p : kPrograms) groups.push_back(Json{{p, "1"}});
  return EncodeJson(Json{{"Groups", groups}});
}

}  // namespace orvane::dlp
