#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_QRCODE_FILE_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_QRCODE_FILE_H_

#include <string>

// The file in an application id's cache directory that holds the image of its public account's
// QR code: "public-account_" + the Base64 form of the application id, with "_" for each "/" of
// the Base64 text, so that the name never points into a subdirectory (Base64 has no "_", so
// names stay distinct, and a name without "/" is the one it always was). An id too long for
// that name to exist in the directory gets "public-account_md5-" + the hex MD5 digest of the id
// instead ("-" is no Base64 character either). Any thread; a writer replaces the file whole, so
// readers see the old image or the new one.
class ImQrcodeFile {
 public:
  static std::string Path(const std::string& cache_dir, const std::string& appid);
  // Writes `image` to a temporary file beside `path`, renames it over `path` and syncs the
  // folder; false when any step failed: the temporary file is then removed and `path` left as it
  // was, but for a failed sync of the folder, after which `path` holds the new image, which a
  // power loss may take. The temporary file is named after `path`, or after a digest of its
  // name where that would be too long.
  static bool Write(const std::string& path, const std::string& image);
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_QRCODE_FILE_H_
