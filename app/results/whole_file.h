// Files written whole or not at all, and never through a link planted in
// their place: every file the program writes goes through here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Writes the bytes to a temporary file beside the path (".<name>" plus
// TemporaryFileMark and six random characters), synced, then renamed over
// the path: whenever the program stops, the path holds the old file or the
// whole new one. The temporary files of the path that a killed writer left
// are removed first. The old file's permissions carry over; a new file gets
// 0666 less the umask. A symbolic link or any other file that is neither a
// regular file nor a folder at the path is refused, not replaced. False with "cannot
// write <path>: <the system's reason>" or "refusing to write <path>: it is
// a symbolic link" ("... it is not a regular file"); the temporary file is
// gone and the old file as it was.
bool WriteWholeFile(const std::filesystem::path& path, std::string_view bytes, std::string& error);

// Takes a file's bytes piece by piece; false once one could not be written.
using PieceWriter = std::function<bool(std::string_view piece)>;
// The same as a whole, the bytes given by pieces(write) as they are made,
// so that a large file is never held whole; false too when pieces is.
bool WriteWholeFileInPieces(const std::filesystem::path& path, const std::function<bool(const PieceWriter&)>& pieces,
                            std::string& error);

// What names a temporary file of WriteWholeFile.
inline constexpr std::string_view TemporaryFileMark = ".veloria-tmp-";

// Whether the name is one WriteWholeFile gives its temporary files.
bool IsTemporaryFileName(std::string_view name);

// Removes the temporary files that a killed writer left in the folder (our
// own marked names only, regular files only), those of the file named of
// alone when it is given. A live writer's file stays: it holds a lock on it
// that no killed writer's does.
void RemoveLeftoverTemporaryFiles(const std::filesystem::path& folder, std::string_view of = {});

// "refusing to <verb> <path>: it is a symbolic link" or "...: it is not a
// regular file", by the type of what stands at the path.
std::string RefusalText(const std::filesystem::path& path, mode_t type, std::string_view verb);
