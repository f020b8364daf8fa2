#pragma once

// Paths of this checkout and of its build that tests read: test data, helper
// programs, the release archives. Their values are in a file the build
// writes for each test that names them (parlox_build_paths in
// cmake/parlox.cmake), so the tests' own files compile alike in every
// checkout and come from ccache in a fresh one. A test that reads a path its
// target was not given fails to link.
namespace parlox::test::build {

extern const char kE2eeTestdata[];         // tests/e2ee
extern const char kExportTestdata[];       // tests/export/testdata
extern const char kServerTestdata[];       // tests/server/testdata
extern const char kSummarizeTestdata[];    // tests/summarize/testdata
extern const char kGuestsCorpus[];         // tests/tools/guests_corpus
extern const char kWebuiFixture[];         // tests/webui/fixture
extern const char kWebuiEmbedTool[];       // the embedding tool the build runs
extern const char kParloxProgram[];        // the program as built
extern const char kFakeDesktopServices[];  // the fake tray watcher and notification server
extern const char kExchangeTrees[];        // the update's swap of two trees
extern const char kListenerProbe[];        // the listener's descriptor probe
extern const char kReleases[];             // the release archives the install tests unpack
extern const char kSourceDir[];            // the checkout

}  // namespace parlox::test::build
