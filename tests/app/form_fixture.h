// The window's logic behind the headless face, on the software device: the
// face lives for the whole test, the form is made by the test and goes
// before the device is reset.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "UnitMain.h"
#include "headless_window.h"
#include "softgpu_fixture.h"

class FormFixture : public SoftGpuFixture {
protected:
    using Lines = std::vector<std::string>;

    void SetUp() override {
        SoftGpuFixture::SetUp();
        face = std::make_unique<HeadlessWindow>();
    }
    void TearDown() override {
        form.reset();
        SoftGpuFixture::TearDown();
    }

    // Makes the form and runs its set-up.
    void CreateForm(std::vector<std::filesystem::path> kernelDirectories = DefaultKernelModuleDirectories()) {
        form = std::make_unique<TFormMain>(*face, std::move(kernelDirectories));
        form->FormCreate();
        form->WaitUntilIdle();
    }

    const Lines& Log() const { return face->LogLines(); }

    std::unique_ptr<HeadlessWindow> face;
    std::unique_ptr<TFormMain> form;
};
