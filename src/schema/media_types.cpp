/*
 * Decides the media type and stream type of a file to publish. guess_media_type takes the
 * lowercased extension of the path and can read the start of a regular file, asking libmagic
 * through sniff_extension and a per-thread handle what kind the bytes are. A recognised kind that
 * differs from the extension replaces it unless the pair is listed in kSynonyms. The resulting
 * extension is looked up in kTable; guess_stream_type searches the same table by media type, so
 * its row order settles media types that several rows share.
 */
#include "schema/media_types.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <magic.h>

#include "error/errors.h"
#include "schema/text_util.h"
#include "utils/log.h"

namespace vorn::schema {

namespace {

// Created on first use and shared by every caller afterwards.
const auto& logger() {
  static const auto instance = log::get("vorn.schema");
  return instance;
}

// Grouped by stream type, except where a media type appears under several: ".a" leads so
// that application/octet-stream is binary, and ".rdf" precedes the documents so that
// application/xml is binary too.
constexpr MediaTypeEntry kTable[] = {
    {".a", "application/octet-stream", "binary"},
    {".ai", "application/postscript", "image"},
    {".bmp", "image/bmp", "image"},
    {".gif", "image/gif", "image"},
    {".ico", "image/vnd.microsoft.icon", "image"},
    {".ief", "image/ief", "image"},
    {".jpe", "image/jpeg", "image"},
    {".jpeg", "image/jpeg", "image"},
    {".jpg", "image/jpeg", "image"},
    {".pbm", "image/x-portable-bitmap", "image"},
    {".pgm", "image/x-portable-graymap", "image"},
    {".png", "image/png", "image"},
    {".pnm", "image/x-portable-anymap", "image"},
    {".ppm", "image/x-portable-pixmap", "image"},
    {".ras", "image/x-cmu-raster", "image"},
    {".rgb", "image/x-rgb", "image"},
    {".svg", "image/svg+xml", "image"},
    {".tif", "image/tiff", "image"},
    {".tiff", "image/tiff", "image"},
    {".xbm", "image/x-xbitmap", "image"},
    {".xpm", "image/x-xpixmap", "image"},
    {".xwd", "image/x-xwindowdump", "image"},
    {".pct", "image/pict", "image"},
    {".pic", "image/pict", "image"},
    {".pict", "image/pict", "image"},
    {".aif", "audio/x-aiff", "audio"},
    {".aifc", "audio/x-aiff", "audio"},
    {".aiff", "audio/x-aiff", "audio"},
    {".au", "audio/basic", "audio"},
    {".m3u", "application/x-mpegurl", "audio"},
    {".mp2", "audio/mpeg", "audio"},
    {".mp3", "audio/mpeg", "audio"},
    {".ra", "audio/x-pn-realaudio", "audio"},
    {".ram", "application/x-pn-realaudio", "audio"},
    {".snd", "audio/basic", "audio"},
    {".wav", "audio/x-wav", "audio"},
    {".flac", "audio/flac", "audio"},
    {".m4a", "audio/mp4", "audio"},
    {".mid", "audio/midi", "audio"},
    {".midi", "audio/midi", "audio"},
    {".oga", "audio/ogg", "audio"},
    {".avi", "video/x-msvideo", "video"},
    {".m1v", "video/mpeg", "video"},
    {".m3u8", "application/x-mpegurl", "video"},
    {".mov", "video/quicktime", "video"},
    {".movie", "video/x-sgi-movie", "video"},
    {".mp4", "video/mp4", "video"},
    {".mpa", "video/mpeg", "video"},
    {".mpd", "application/dash+xml", "video"},
    {".mpe", "video/mpeg", "video"},
    {".mpeg", "video/mpeg", "video"},
    {".mpg", "video/mpeg", "video"},
    {".qt", "video/quicktime", "video"},
    {".ts", "video/mp2t", "video"},
    {".webm", "video/webm", "video"},
    {".m4v", "video/m4v", "video"},
    {".mkv", "video/x-matroska", "video"},
    {".ogv", "video/ogg", "video"},
    {".ogg", "video/ogg", "video"},
    {".wmv", "video/x-ms-wmv", "video"},
    {".rdf", "application/xml", "binary"},
    {".bat", "text/plain", "document"},
    {".c", "text/plain", "document"},
    {".css", "text/css", "document"},
    {".csv", "text/csv", "document"},
    {".doc", "application/msword", "document"},
    {".dot", "application/msword", "document"},
    {".eml", "message/rfc822", "document"},
    {".eps", "application/postscript", "document"},
    {".epub", "application/epub+zip", "document"},
    {".etx", "text/x-setext", "document"},
    {".h", "text/plain", "document"},
    {".htm", "text/html", "document"},
    {".html", "text/html", "document"},
    {".js", "application/javascript", "document"},
    {".json", "application/json", "document"},
    {".ksh", "text/plain", "document"},
    {".man", "application/x-troff-man", "document"},
    {".markdown", "text/markdown", "document"},
    {".md", "text/markdown", "document"},
    {".mht", "message/rfc822", "document"},
    {".mhtml", "message/rfc822", "document"},
    {".nws", "message/rfc822", "document"},
    {".pdf", "application/pdf", "document"},
    {".pl", "text/plain", "document"},
    {".pot", "application/vnd.ms-powerpoint", "document"},
    {".ppa", "application/vnd.ms-powerpoint", "document"},
    {".pps", "application/vnd.ms-powerpoint", "document"},
    {".ppt", "application/vnd.ms-powerpoint", "document"},
    {".ps", "application/postscript", "document"},
    {".pwz", "application/vnd.ms-powerpoint", "document"},
    {".py", "text/x-python", "document"},
    {".rtx", "text/richtext", "document"},
    {".sgm", "text/x-sgml", "document"},
    {".sgml", "text/x-sgml", "document"},
    {".sh", "application/x-sh", "document"},
    {".tsv", "text/tab-separated-values", "document"},
    {".txt", "text/plain", "document"},
    {".vcf", "text/x-vcard", "document"},
    {".vtt", "text/vtt", "document"},
    {".wiz", "application/msword", "document"},
    {".wsdl", "application/xml", "document"},
    {".xlb", "application/vnd.ms-excel", "document"},
    {".xls", "application/vnd.ms-excel", "document"},
    {".xml", "text/xml", "document"},
    {".xpdl", "application/xml", "document"},
    {".xsl", "application/xml", "document"},
    {".cbr", "application/vnd.comicbook-rar", "document"},
    {".cbz", "application/vnd.comicbook+zip", "document"},
    {".vorn", "application/x-ext-vorn", "document"},
    {".mobi", "application/x-mobipocket-ebook", "document"},
    {".prc", "application/x-mobipocket-ebook", "document"},
    {".rtf", "application/rtf", "document"},
    {".xul", "text/xul", "document"},
    {".iges", "model/iges", "model"},
    {".obj", "application/octet-stream", "model"},
    {".stl", "model/stl", "model"},
    {".bin", "application/octet-stream", "binary"},
    {".bcpio", "application/x-bcpio", "binary"},
    {".cdf", "application/x-netcdf", "binary"},
    {".cpio", "application/x-cpio", "binary"},
    {".csh", "application/x-csh", "binary"},
    {".dll", "application/octet-stream", "binary"},
    {".dvi", "application/x-dvi", "binary"},
    {".exe", "application/octet-stream", "binary"},
    {".gtar", "application/x-gtar", "binary"},
    {".hdf", "application/x-hdf", "binary"},
    {".latex", "application/x-latex", "binary"},
    {".me", "application/x-troff-me", "binary"},
    {".mif", "application/x-mif", "binary"},
    {".ms", "application/x-troff-ms", "binary"},
    {".m4s", "video/iso.segment", "binary"},
    {".nc", "application/x-netcdf", "binary"},
    {".o", "application/octet-stream", "binary"},
    {".oda", "application/oda", "binary"},
    {".p12", "application/x-pkcs12", "binary"},
    {".p7c", "application/pkcs7-mime", "binary"},
    {".pfx", "application/x-pkcs12", "binary"},
    {".pyc", "application/x-python-code", "binary"},
    {".pyo", "application/x-python-code", "binary"},
    {".roff", "application/x-troff", "binary"},
    {".shar", "application/x-shar", "binary"},
    {".so", "application/octet-stream", "binary"},
    {".src", "application/x-wais-source", "binary"},
    {".sv4cpio", "application/x-sv4cpio", "binary"},
    {".sv4crc", "application/x-sv4crc", "binary"},
    {".swf", "application/x-shockwave-flash", "binary"},
    {".t", "application/x-troff", "binary"},
    {".tar", "application/x-tar", "binary"},
    {".tcl", "application/x-tcl", "binary"},
    {".tex", "application/x-tex", "binary"},
    {".texi", "application/x-texinfo", "binary"},
    {".texinfo", "application/x-texinfo", "binary"},
    {".tr", "application/x-troff", "binary"},
    {".ustar", "application/x-ustar", "binary"},
    {".zip", "application/zip", "binary"},
};

// Kinds the sniffer recognises, by the media type libmagic reports, with their usual
// extension. Only formats with real magic numbers: text formats are left to the extension.
constexpr std::pair<std::string_view, std::string_view> kSniffedKinds[] = {
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/webp", ".webp"},
    {"image/bmp", ".bmp"},
    {"image/x-ms-bmp", ".bmp"},
    {"image/tiff", ".tif"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"image/heic", ".heic"},
    {"image/x-canon-cr2", ".cr2"},
    {"image/vnd.adobe.photoshop", ".psd"},
    {"video/mp4", ".mp4"},
    {"video/x-m4v", ".m4v"},
    {"video/x-matroska", ".mkv"},
    {"video/webm", ".webm"},
    {"video/quicktime", ".mov"},
    {"video/x-msvideo", ".avi"},
    {"video/x-ms-asf", ".wmv"},
    {"video/mpeg", ".mpg"},
    {"video/x-flv", ".flv"},
    {"audio/midi", ".mid"},
    {"audio/mpeg", ".mp3"},
    {"audio/x-m4a", ".m4a"},
    // Ogg by what it carries, so that Vorbis audio stays audio.
    {"audio/ogg", ".oga"},
    {"video/ogg", ".ogv"},
    {"application/ogg", ".ogg"},
    {"audio/flac", ".flac"},
    {"audio/x-flac", ".flac"},
    {"audio/x-wav", ".wav"},
    {"audio/x-aiff", ".aiff"},
    {"audio/amr", ".amr"},
    {"application/epub+zip", ".epub"},
    {"application/zip", ".zip"},
    {"application/x-tar", ".tar"},
    {"application/x-rar", ".rar"},
    {"application/vnd.rar", ".rar"},
    {"application/gzip", ".gz"},
    {"application/x-bzip2", ".bz2"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-xz", ".xz"},
    {"application/pdf", ".pdf"},
    {"application/x-dosexec", ".exe"},
    {"application/x-shockwave-flash", ".swf"},
    {"text/rtf", ".rtf"},
    {"application/x-sqlite3", ".sqlite"},
    {"application/x-archive", ".ar"},
    {"application/msword", ".doc"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/x-mobipocket-ebook", ".mobi"},
    {"font/woff", ".woff"},
    {"font/woff2", ".woff2"},
};

// An extension the user chose that names the same container as the sniffed kind.
constexpr std::pair<std::string_view, std::string_view> kSynonyms[] = {
    {".zip", ".cbz"},
    {".rar", ".cbr"},
    {".ar", ".a"},
};

// Enough for every kind above: the signatures sit in the first few kilobytes.
constexpr std::size_t kSniffBytes = 1 << 20;

// Lets the unique_ptr below release the handle with magic_close when the owning thread ends.
struct MagicClose {
  void operator()(magic_set* cookie) const { magic_close(cookie); }
};

// libmagic handles are not thread-safe; each thread keeps its own, loaded once.
magic_set* magic_cookie() {
  // The lambda runs once per thread. If magic_open fails or the database does not load, the
  // pointer stays null for that thread's life and the warning is logged once per thread; sniffing
  // then reports nothing on that thread.
  thread_local std::unique_ptr<magic_set, MagicClose> cookie = [] {
    // MAGIC_MIME_TYPE makes libmagic answer with a bare media type such as "image/png", the form
    // kSniffedKinds is keyed by. The NO_CHECK flags skip the compressed, text, encoding, token,
    // JSON and CSV tests, leaving text formats to the extension.
    const int flags = MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TEXT |
                      MAGIC_NO_CHECK_ENCODING | MAGIC_NO_CHECK_TOKENS | MAGIC_NO_CHECK_JSON | MAGIC_NO_CHECK_CSV;
    std::unique_ptr<magic_set, MagicClose> opened(magic_open(flags));
    // A null path loads libmagic's default database.
    if (opened && magic_load(opened.get(), nullptr) != 0) {
      VLOG_WARNING(logger(), "file type database unavailable: {}", magic_error(opened.get()));
      opened.reset();
    }
    return opened;
  }();
  return cookie.get();
}

// The part of the last path component from its last dot, as long as something other
// than dots precedes that dot (".bashrc" has none).
std::string_view path_extension(std::string_view path) {
  // Only '/' separates components, so "dir/archive.tar.gz" gives base "archive.tar.gz" and
  // extension ".gz".
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  // For "..bashrc" the part before the last dot is "." alone, so there is no extension; "file."
  // gives ".", which guess_media_type treats as none because it is one character long.
  if (base.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
  return base.substr(dot);
}

std::optional<std::string> read_head(std::string_view path) {
  std::error_code ec;
  // Only regular files: a FIFO or a device would block or never end.
  if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec)) return std::nullopt;
  std::ifstream file{std::string(path), std::ios::binary};
  if (!file) return std::nullopt;
  // The buffer starts at kSniffBytes (1 MiB) and is shrunk to what was read, so a 300-byte file
  // yields a 300-byte head and an empty file an empty one.
  std::string head(kSniffBytes, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A short file sets eof and fail but not bad, so only a real read error gives up.
  if (file.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(file.gcount()));
  return head;
}

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const MediaTypeEntry> media_type_table() { return kTable; }

std::optional<std::string> sniff_extension(std::string_view head) {
  // An empty head, as from an empty file, never reaches libmagic.
  if (head.empty()) return std::nullopt;
  magic_set* cookie = magic_cookie();
  if (!cookie) return std::nullopt;
  // magic_buffer returns null on failure; on success the text belongs to the handle, so it is only
  // compared here and copied out on a match.
  const char* found = magic_buffer(cookie, head.data(), head.size());
  if (!found) return std::nullopt;
  const std::string_view media_type(found);
  // Types missing from kSniffedKinds, such as plain text, give nullopt and leave the extension in
  // charge.
  for (const auto& [type, extension] : kSniffedKinds)
    if (type == media_type) return std::string(extension);
  return std::nullopt;
}

std::pair<std::string, std::string> guess_media_type(std::string_view path, bool sniff) {
  std::string extension;
  try {
    // Normalising lets ".JPG" and ".jpg" match one row; when the helpers reject non-UTF-8 text,
    // the raw extension is kept and usually falls to the x-ext rule below.
    extension = detail::to_lower(detail::strip(path_extension(path)));
  } catch (const error::ValueError&) {
    extension = std::string(path_extension(path));  // not UTF-8: used as it is
  }
  // With sniff false, or a path that is not a readable regular file, head is nullopt and only the
  // extension counts.
  if (const auto head = sniff ? read_head(path) : std::nullopt) {
    // A match, or a kind libmagic cannot name, keeps the extension; a ".jpeg" file sniffed as
    // ".jpg" still switches to ".jpg", with the same image/jpeg result.
    if (const auto real = sniff_extension(*head); real && *real != extension) {
      if (!extension.empty())
        VLOG_WARNING(logger(), "file extension does not match it's contents: {}, identified as {}", path, *real);
      else
        VLOG_DEBUG(logger(), "file {} does not have extension, identified by it's contents as {}", path, *real);
      bool synonym = false;
      // A synonym keeps the user's more specific name: a ZIP called "book.cbz" stays ".cbz" and
      // becomes application/vnd.comicbook+zip, while the same file called "book.txt" becomes
      // ".zip".
      for (const auto& [kind, alias] : kSynonyms) synonym = synonym || (kind == *real && alias == extension);
      if (!synonym) extension = *real;
    }
  }
  // The size test excludes both "" and the lone "." that path_extension can return.
  if (extension.size() > 1) {
    for (const auto& entry : kTable)
      if (entry.extension == extension) return {std::string(entry.media_type), std::string(entry.stream_type)};
    // Extensions absent from the table, including sniffed ones like ".webp" or ".docx", get a
    // made-up type: ".webp" gives "application/x-ext-webp" with stream type binary.
    return {"application/x-ext-" + extension.substr(1), "binary"};
  }
  return {"application/octet-stream", "binary"};
}

// First match wins: "application/x-mpegurl" is audio (".m3u" precedes ".m3u8") and
// "application/postscript" is image (".ai" precedes ".eps").
std::string guess_stream_type(std::string_view media_type) {
  for (const auto& entry : kTable)
    if (entry.media_type == media_type) return std::string(entry.stream_type);
  return "binary";
}

}  // namespace vorn::schema
