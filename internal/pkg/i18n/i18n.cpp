/*
 * Looks a Chinese sentence up in a fixed table and returns its text in one of three languages, or
 * the sentence itself when there is none. Filled makes a completed copy of the table, Index maps
 * each key to its row there, and both are built on first use and then only read. The process
 * language is the one state that changes: SetLang normalises and publishes it, and the
 * one-argument Tr reads it through Lang. Lookup serves both forms of Tr and compares language
 * names exactly, so a name must pass through formatLang first.
 */
#include "internal/pkg/i18n/i18n.h"

#include <atomic>
#include <cctype>
#include <memory>
#include <unordered_map>

namespace orvane::i18n {

namespace {

// zh-CN equals the key unless given; fr-FR is empty for the later entries.
const std::vector<Sentence> kSentences = {
    {"命令的格式错误: %v", "", "invalid command format: %v", "format de commande invalide : %v"},
    {"未初始化", "", "not initial", "non initialisé"},
    {"不支持的命令: %v", "", "unsupported command: %v", "commande non prise en charge : %v"},
    {"folder-manager已存在,不能再次创建", "", "folder-manager already exists, cannot create it again",
     "folder-manager existe déjà, impossible de le créer à nouveau"},
    {"endpoint格式错误: %v", "", "invalid endpoint format: %v", "format de l'endpoint invalide : %v"},
    {"用户初始化失败: %v", "", "user initialization failed: %v", "échec de l'initialisation de l'utilisateur : %v"},
    {"初始化成功", "", "initialized successfully", "initialisation réussie"},
    {"remote_path_id 参数错误", "", "invalid remote_path_id parameter", "paramètre remote_path_id invalide"},
    {"创建任务失败: %v", "", "failed to create task: %v", "échec de la création de la tâche : %v"},
    {"参数不能为空: %v", "", "parameter cannot be empty: %v", "le paramètre ne peut pas être vide : %v"},
    {"服务地址格式错误: %v", "", "invalid service address format: %v", "format de l'adresse du service invalide : %v"},
    {"初始化出错: %v", "", "initialization error: %v", "erreur d'initialisation : %v"},
    {"添加同步目录失败: %v", "", "failed to add sync folder: %v", "échec de l'ajout du dossier synchronisé : %v"},
    {"获取账户信息出错: %v", "", "failed to get account info: %v",
     "erreur lors de l'obtention des informations du compte : %v"},
    {"获取插件信息出错: %v", "", "failed to get plugin info: %v",
     "erreur lors de l'obtention des informations du plugin : %v"},
    {"扫描中: %v", "", "scanning: %v", "analyse en cours : %v"},
    {"云端目录已删除", "", "cloud folder deleted", "dossier du nuage supprimé"},
    {"云端目录已移动", "", "cloud folder moved", "dossier du nuage déplacé"},
    {"本地目录已删除", "", "local folder deleted", "dossier local supprimé"},
    {"云端存储不足", "", "insufficient storage in cloud", "stockage insuffisant dans le nuage"},
    {"云端存储不足: %v", "", "insufficient storage in cloud: %v", "stockage insuffisant dans le nuage : %v"},
    {"本地存储不足", "", "insufficient local storage", "Stockage local insuffisant"},
    {"同步不存在: %v", "", "sync does not exist: %v", "la synchronisation n'existe pas : %v"},
    {"本地父目录已经在同步中: %v", "", "local parent folder is already syncing: %v",
     "le dossier parent local est déjà synchronisé : %v"},
    {"本地子目录已经在同步中: %v", "", "local subfolder is already syncing: %v",
     "un sous-dossier local est déjà synchronisé : %v"},
    {"本地本目录已经在同步中: %v", "", "local folder is already syncing: %v",
     "le dossier local est déjà synchronisé : %v"},
    {"云端父目录已经在同步中: %v", "", "cloud parent folder is already syncing: %v",
     "le dossier parent du nuage est déjà synchronisé : %v"},
    {"云端子目录已经在同步中: %v", "", "cloud subfolder is already syncing: %v",
     "un sous-dossier du nuage est déjà synchronisé : %v"},
    {"云端本目录已经在同步中: %v", "", "cloud folder is already syncing: %v",
     "le dossier du nuage est déjà synchronisé : %v"},
    {"获取配置数据库出错: %v", "", "failed to get config database: %v",
     "erreur lors de l'ouverture de la base de configuration : %v"},
    {"获取同步配置出错: %v", "", "failed to get sync config: %v",
     "erreur lors de la lecture de la configuration de synchronisation : %v"},
    {"保存同步配置出错: %v", "", "failed to save sync config: %v",
     "erreur lors de l'enregistrement de la configuration de synchronisation : %v"},
    {"删除同步配置出错: %v", "", "failed to delete sync config: %v",
     "erreur lors de la suppression de la configuration de synchronisation : %v"},
    {"修改同步状态出错: %v", "", "failed to change sync state: %v",
     "erreur lors de la modification de l'état de synchronisation : %v"},
    {"网络异常", "", "network down", "Exception de réseau"},
    {"网络异常: %v", "", "network down: %v", "Exception de réseau : %v"},
    {"需要计算Hash的文件是目录: %v", "", "file to hash is a directory: %v", "le fichier à hacher est un dossier : %v"},
    {"不支持的Hash方法: %v", "", "unsupported hash method: %v", "méthode de hachage non prise en charge : %v"},
    {"[ %v/%v ] %v -- 完成", "", "[ %v/%v ] %v -- finished", "[ %v/%v ] %v -- done"},
    {"获取断点上传数据出错: %v", "", "failed to get resumable upload data: %v",
     "erreur lors de la lecture des données de reprise de l'envoi : %v"},
    {"创建s3上传失败: %v", "创建s3上传失败:%v", "fail to create s3-upload-request:%v",
     "Échec de la création du téléchargement s3 : %v"},
    {"s3上传失败: %v", "", "s3 upload failed: %v", "Échec du téléchargement de s3 : %v"},
    {"文件大小不一致: %v", "", "file size mismatch: %v", "taille de fichier incohérente : %v"},
    {"获取断点下载数据出错: %v", "", "failed to get resumable download data: %v",
     "erreur lors de la lecture des données de reprise du téléchargement : %v"},
    {"无法获取临时文件 '%v' 的文件信息: %v", "", "cannot get file info of temporary file '%v': %v",
     "impossible d'obtenir les informations du fichier temporaire '%v' : %v"},
    {"下载任务的range和返回的content-length不一致: range-start:%v, range-end:%v, content-length:%v", "",
     "download range does not match the returned content-length: range-start:%v, range-end:%v, content-length:%v",
     "la plage du téléchargement ne correspond pas au content-length reçu : range-start:%v, range-end:%v, "
     "content-length:%v"},
    {"权限不足: %v", "", "permission denied: %v", "autorisation insuffisante : %v"},
    {"云端目录权限不足", "", "insufficient permission on cloud folder", "autorisation insuffisante sur le dossier du nuage"},
    {"认证token无效: %v", "", "invalid auth token: %v", "jeton d'authentification invalide : %v"},
    {"成功停止同步", "", "sync stopped", "synchronisation arrêtée"},
    {"参数错误", "", "invalid parameter", "paramètre invalide"},
    {"参数错误: %v", "", "invalid parameter: %v", "paramètre invalide : %v"},
    {"不支持的存储类型: %v", "", "unsupported storage type: %v", "type de stockage non pris en charge : %v"},
    {"成功", "", "success", "succès"},
    {"失败", "", "failed", "échec"},
    {"打开文件'%v'失败: %v", "", "failed to open file '%v': %v", "échec de l'ouverture du fichier '%v' : %v"},
    {"取消同步", "", "sync canceled", "synchronisation annulée"},
    {"[ %v ] %v -- 计算文件散列值... %v%%", "", "[ %v ] %v -- compute file hash... %v%%",
     "[ %v ] %v -- Calcul du hachage du fichier... %v%%"},
    {"手动停止", "", "stopped manually", "arrêté manuellement"},
    {"手动暂停", "", "paused manually", "mis en pause manuellement"},
    {"获取文件信息出错: %v", "", "failed to get file info: %v",
     "erreur lors de l'obtention des informations du fichier : %v"},
    {"获取文件列表中", "", "fetching file list", "récupération de la liste des fichiers"},
    {"获取云端文件列表: 已读取 %v,剩余 %v", "", "fetching cloud file list: fetched %v, remain %v",
     "Récupération de la liste des fichiers du nuage : %v lu, %v restant"},
    {"获取云端文件列表: 已读取 %v", "", "fetching cloud file list: fetched %v",
     "Récupération de la liste des fichiers du nuage : %v lu"},
    {"批量获取云端文件列表: 已读取 %v", "", "batch fetching cloud file list: fetched %v",
     "Récupération groupée de la liste des fichiers du nuage : %v lu"},
    {"获取本地文件列表: 已读取 %v", "", "fetching local file list: fetched %v",
     "Obtenir la liste des fichiers locaux : %v lu"},
    {"目标路径不能是文件: %v", "", "target path cannot be a file: %v", ""},
    {"父任务未找到", "", "parent task not found", ""},
    {"父任务已暂停", "", "parent task paused", ""},
    {"父目录创建失败", "", "failed to create parent folder", ""},
    {"打包上传", "", "bundle upload", ""},
    {"扫描目录: %v", "", "scanning folder: %v", ""},
    {"剩余", "", "remaining", ""},
    {"计算文件散列值", "", "computing file hash", ""},
    {"下载出错: 异常文件终止符", "", "download error: unexpected end of file", ""},
    {"无法创建目录: %v", "", "cannot create folder: %v", ""},
    {"恢复中", "", "resuming", ""},
    {"已经初始化, 无法执行此操作", "", "already initialized, cannot do this", ""},
    {"时间区间的开始和结束不能相同", "", "start and end of the time range cannot be the same", ""},
    {"(文件冲突 - %v %v)", "", "(file conflict - %v %v)", ""},
    {"失败 %v", "", "failed %v", ""},
    {"不是加密文件或者文件损坏", "", "invalid encrypt file", ""},
    {"错误的padding", "", "invalid padding", ""},
    {"解密失败: 密码错误", "", "decrypt fail: password is wrong", ""},
    {"错误的schedule: %v", "", "invalid schedule: %v", ""},
    {"本地目录不存在: %v", "", "local folder does not exist: %v", ""},
    {"不能上传根目录: %v", "", "cannot upload the root folder: %v", ""},
    {"不能下载根目录: %v", "", "cannot download the root folder: %v", ""},
    {"未设置上传目录", "", "upload folder not set", ""},
    {"文件独占打开中", "", "file is opened in exclusive mode", ""},
};

// Copies kSentences on the first call and returns the same vector from then on. A function-local
// static is initialised once even when several threads arrive together, so no lock is needed. The
// rows must not be moved or changed afterwards, since Index keeps pointers to them.
const std::vector<Sentence>& Filled() {
  static const std::vector<Sentence> all = [] {
    std::vector<Sentence> v = kSentences;
    for (auto& s : v) {
      // Filling the gap here gives readers of Catalogue a Chinese text in every row. One row
      // brings its own: the key "创建s3上传失败: %v" has a space after the colon and its zh text has
      // none.
      if (s.zh.empty()) s.zh = s.key;
    }
    return v;
  }();
  return all;
}

// Maps each key to its row in Filled. The views used as keys point at string literals, which last
// for the whole run, and the map doesn't change once built, so threads can search it at the same
// time.
const std::unordered_map<std::string_view, const Sentence*>& Index() {
  static const std::unordered_map<std::string_view, const Sentence*> idx = [] {
    std::unordered_map<std::string_view, const Sentence*> m;
    // emplace keeps the first row on a repeated key, so a later duplicate would still show in
    // Catalogue but never be found by Lookup.
    for (const auto& s : Filled()) m.emplace(s.key, &s);
    return m;
  }();
  return idx;
}

// Holds the process language as an atomic shared pointer to an immutable string. A change swaps
// the pointer instead of editing the text, so a reader sees the whole old name or the whole new
// one, and the old string lives until its last reader lets go.
std::atomic<std::shared_ptr<const std::string>>& Current() {
  static std::atomic<std::shared_ptr<const std::string>> lang{std::make_shared<const std::string>("zh-CN")};
  return lang;
}

}  // namespace

const std::vector<Sentence>& Catalogue() { return Filled(); }

// Produces the form that Lookup compares with. One separator is replaced by one "-", so the length
// stays the same: "en_us-x" splits at the "_" and gives "en-US-X", where the second "-" passes
// through toupper unchanged.
std::string formatLang(std::string_view lang) {
  size_t sep = lang.find('_');
  if (sep == std::string_view::npos) sep = lang.find('-');
  if (sep == std::string_view::npos) return "";
  std::string out;
  out.reserve(lang.size());
  // The cast to unsigned char is required: tolower and toupper are undefined for most negative
  // values, which a non-ASCII byte can have as a plain char.
  for (char c : lang.substr(0, sep)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  out.push_back('-');
  for (char c : lang.substr(sep + 1)) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// Returns "" in two different cases: an empty argument leaves the language as it was, while a name
// without a separator, such as "en", stores the empty language. After that Lookup finds no
// matching column and hands back the keys.
std::string SetLang(std::string_view lang) {
  if (lang.empty()) return "";
  std::string l = formatLang(lang);
  Current().store(std::make_shared<const std::string>(l));
  return l;
}

// The temporary shared pointer from load lives until the copy is complete, so a SetLang at the
// same moment can't free the string being copied.
std::string Lang() { return *Current().load(); }

// Finds the row by exact key and picks a column by exact language name, so "en-us" matches no
// column. The result borrows from a literal or from msg, never from lang, so a caller may pass a
// temporary as lang but must keep msg alive or copy the result.
std::string_view Lookup(std::string_view msg, std::string_view lang) {
  const auto& idx = Index();
  auto it = idx.find(msg);
  if (it == idx.end()) return msg;
  const Sentence& s = *it->second;
  std::string_view text;
  if (lang == "zh-CN") text = s.zh;
  else if (lang == "en-US") text = s.en;
  else if (lang == "fr-FR") text = s.fr;
  // Empty means an unknown language or a row without French. Both fall back to the Chinese key,
  // not to English: "打包上传" in "fr-FR" comes back as "打包上传".
  return text.empty() ? msg : text;
}

std::string Tr(std::string_view msg) { return std::string(Lookup(msg, Lang())); }

// Leaves the process language alone. A name without a separator becomes "", so asking for "en"
// yields the key, not the English text.
std::string Tr(std::string_view msg, std::string_view lang) { return std::string(Lookup(msg, formatLang(lang))); }

}  // namespace orvane::i18n
