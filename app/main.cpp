// The program: loads the driver library, opens the main window (or, with
// --headless, runs the same set-up without one and prints what the window
// would show), and releases the library once the window is gone.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QApplication>

#include "UnitMain.h"
#include "headless_window.h"
#include "main_window.h"
#include "unit_cuda_driver_api_version_015.h"

namespace {

int RunWindow(int argc, char** argv) {
    QApplication application(argc, argv);
    MainWindow window;
    window.show();
    return application.exec();
}

int RunHeadless() {
    if (!cudadriver::CudaDriverLoaded) {
        std::fprintf(stderr, "The driver library could not be loaded: %s\n", cudadriver::CudaDriverLoadError().c_str());
    }
    HeadlessWindow face;
    bool setUp = false;
    std::size_t printed = 0;
    {
        TFormMain form(face);
        form.FormCreate();
        setUp = form.CudaSetup();
        for (const std::string& line : face.ChartData(WindowChart::Bandwidth).titleLines) {
            std::printf("%s\n", line.c_str());
        }
        std::printf("Estimated Bandwidth: %s\n", face.FieldText(WindowField::EstimatedBandwidth).c_str());
        for (const std::string& line : face.LogLines()) std::printf("%s\n", line.c_str());
        printed = face.LogLines().size();
    }
    // The tear-down's lines, if any, come last.
    for (std::size_t i = printed; i < face.LogLines().size(); ++i) std::printf("%s\n", face.LogLines()[i].c_str());
    return setUp ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = cudadriver::DefaultDriverLibrary;
    bool headless = false;
    // Our own options are taken out; the rest is the toolkit's.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--driver") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "usage: %s [--driver <driver library>] [--headless]\n", argv[0]);
                return 2;
            }
            library = argv[++i];
        } else if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    int restCount = static_cast<int>(rest.size()) - 1;

    cudadriver::StartCudaDriver(library);
    const int status = headless ? RunHeadless() : RunWindow(restCount, rest.data());
    cudadriver::StopCudaDriver();
    return status;
}
