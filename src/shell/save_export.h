// The bridge's SaveExport: a meeting rendered by the service, saved where the
// user chooses in the save dialog.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/state.h"

namespace parlox::exporter {
struct ExportFile;
}

namespace parlox::shell {

using SaveDialog = std::function<base::Result<std::string>(const SaveDialogOptions&)>;
using Exporter = std::function<base::Result<exporter::ExportFile>(std::string_view id, std::string_view format,
                                                                  std::string_view lang)>;

// Renders the meeting (an error comes back before any dialog opens), asks the
// dialog for a path ("" when cancelled: nothing is written), adds "." and the
// format unless the chosen name already ends in it (compared without case), and
// writes the file with mode 0644. The answer is the path written.
base::Result<std::string> SaveExport(const Exporter& render, const SaveDialog& dialog, std::string_view id,
                                     std::string_view format, std::string_view lang);

// The dialog's filter name of a format ("Text", "Markdown", "Word document"; "" for others).
std::string FilterNameOf(std::string_view format);

}  // namespace parlox::shell
