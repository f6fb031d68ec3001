// Launches that the interpreter runs wholly: the kernel's memory, arguments
// and shape are taken when the launch is made, and a fault is recorded in the
// context when the work has run.
#include <thread>

#include "device_state.h"

namespace softgpu {

int KernelThreads(const Settings& settings) {
    return settings.kernelThreads > 0 ? settings.kernelThreads
                                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::function<void()> InterpretedLaunch(const KernelLaunch& launch, std::vector<unsigned char> arguments) {
    State& state = *launch.state;
    const Function& function = *launch.function;
    ptx::Launch config;
    for (int i = 0; i < 3; ++i) {
        config.grid[i] = launch.grid[i];
        config.block[i] = launch.block[i];
    }
    config.dynamicShared = launch.dynamicShared;
    config.parameterBytes = arguments.size();
    config.threads = KernelThreads(state.settings);
    config.multiprocessors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    config.approximateUlps = state.settings.approximateUlps;
    const auto delay = std::chrono::milliseconds(state.settings.kernelDelayMs);
    return [config, delay, context = state.contexts.Find(function.context), program = function.program,
            memory = SnapshotMemory(state, function.context),
            parameters = std::make_shared<const std::vector<unsigned char>>(std::move(arguments))] {
        const auto start = std::chrono::steady_clock::now();
        // A faulted context runs nothing more.
        if (context->fault.load() == 0) {
            ptx::Launch run = config;
            run.parameters = parameters->data();
            run.memory = memory.get();
            const ptx::Outcome outcome = ptx::Run(*program, run);
            Interpreter().laneInstructions.fetch_add(static_cast<long long>(outcome.laneInstructions));
            if (outcome.result != CUDA_SUCCESS) RecordFault(*context, outcome.result, outcome.detail, outcome.address);
        }
        std::this_thread::sleep_until(start + delay);
    };
}

}  // namespace softgpu
