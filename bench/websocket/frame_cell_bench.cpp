// The latest-frame cell under contention and GetFrame's copy: loads while one thread stores,
// stores alone, GetFrame of images up to the message limit, and the dimension scan of the camera
// emulator's real images.
//
//   cmake -S . -B build/bench -G Ninja -DZUV_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DZUV_CXX_TESTS=OFF
//   ninja -C build/bench websocket_frame_cell_bench && build/bench/bench/websocket/websocket_frame_cell_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "camsim/camsim.hpp"
#include "websocket/frame_cell.hpp"
#include "websocket/grpc_service.hpp"
#include "websocket/jpeg.hpp"

namespace {

using zuv::websocket::Frame;
using zuv::websocket::FrameCell;

Frame frame_of(std::size_t size, std::uint32_t n) {
    return Frame{.data = std::make_shared<const std::string>(size, 'x'), .width = n, .height = n};
}

FrameCell& shared_cell() {
    static FrameCell cell;
    return cell;
}

// Thread 0 stores a new frame per iteration; the others load. Items are the loads and stores done.
void BM_LoadWhileStoring(benchmark::State& state) {
    FrameCell& cell = shared_cell();
    if (state.thread_index() == 0) cell.store(frame_of(64, 0));
    const auto frame = std::make_shared<const std::string>(64, 'x');
    std::uint32_t n = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            cell.store(Frame{.data = frame, .width = ++n, .height = n});
        } else {
            benchmark::DoNotOptimize(cell.load());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadWhileStoring)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_GetFrame(benchmark::State& state) {
    FrameCell cell;
    cell.store(frame_of(static_cast<std::size_t>(state.range(0)), 1));
    const zuv::websocket::WebSocketGrpcService service{cell};
    for (auto _ : state) benchmark::DoNotOptimize(service.get_frame());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetFrame)->Arg(17171)->Arg(131072)->Arg(524288);

void BM_JpegDimensions(benchmark::State& state) {
    const auto frames = zuv::camsim::load_frames();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(zuv::websocket::jpeg_dimensions(frames[i++ % frames.size()]));
}
BENCHMARK(BM_JpegDimensions);

}  // namespace

BENCHMARK_MAIN();
