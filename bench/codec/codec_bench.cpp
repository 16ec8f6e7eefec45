// Our descriptor-driven codec against libprotobuf's generated routines on the same records.
// Both sides produce a fresh std::string per encode and decode into a reused record; ours
// includes every check its decode failures rely on.
//
//   cmake -S . -B build/bench -G Ninja -DZUV_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DZUV_CXX_TESTS=OFF
//   ninja -C build/bench codec_bench && build/bench/bench/codec/codec_bench
#include <benchmark/benchmark.h>

#include <string>

#include "msp.pb.h"
#include "observer.pb.h"
#include "proto/codec.hpp"
#include "vis.pb.h"

namespace {

// A record of three scalar fields, one of them negative; it is the smallest of the three cases.
zuv::msp::Attitude attitude() {
    zuv::msp::Attitude a;
    a.set_roll(123);
    a.set_pitch(-45);
    a.set_yaw(1800);
    return a;
}

// Mixes doubles, small integers, two strings and a repeated field of eight values, so one record
// covers more field kinds than the others.
zuv::observer::DroneState drone_state() {
    zuv::observer::DroneState s;
    s.set_pos_x(12.5);
    s.set_pos_y(-3.25);
    s.set_pos_z(1.75);
    s.set_flags(5);
    s.set_command("takeoff");
    s.set_api_parts(3);
    s.set_drone_model("Wren");
    for (int v : {1500, 1500, 1000, 1500, 1000, 1000, 1000, 1000}) s.add_rc_channels(v);
    return s;
}

// Builds a 64 KiB byte field whose contents vary rather than staying all zero: byte i is i*31
// truncated to char. For example, i=9 gives 279, which is stored as 23. At this size, copying the
// bulk data outweighs the per-field work.
zuv::vis::ImageData image() {
    zuv::vis::ImageData img;
    img.set_height(240);
    img.set_width(320);
    std::string data(64 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    img.set_data(std::move(data));
    return img;
}

// Make is a function pointer template argument, so each record kind gets its own instantiation.
// The record is built once, outside the timed loop, so only encoding is timed, including the
// allocation of each new string.
template <class T, T (*Make)()>
void encode_ours(benchmark::State& state) {
    const T msg = Make();
    for (auto _ : state) {
        std::string out = zuv::proto::encode(msg);
        // Without this, the unused result could be optimised away and the loop would time nothing.
        benchmark::DoNotOptimize(out);
    }
}

template <class T, T (*Make)()>
void encode_libprotobuf(benchmark::State& state) {
    const T msg = Make();
    for (auto _ : state) {
        std::string out = msg.SerializeAsString();
        benchmark::DoNotOptimize(out);
    }
}

template <class T, T (*Make)()>
void decode_ours(benchmark::State& state) {
    // Both decoders parse the same bytes, produced by libprotobuf's serializer, so only the
    // parsing side differs between them.
    const std::string bytes = Make().SerializeAsString();
    // The record is reused across iterations, so every decode after the first lands in a record
    // that already holds the previous result.
    T msg;
    for (auto _ : state) {
        auto r = zuv::proto::decode_into(bytes, msg);
        // The decode result is kept but not checked; the loop times decoding, not its outcome.
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(msg);
    }
}

template <class T, T (*Make)()>
void decode_libprotobuf(benchmark::State& state) {
    const std::string bytes = Make().SerializeAsString();
    T msg;
    for (auto _ : state) {
        bool ok = msg.ParseFromString(bytes);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(msg);
    }
}

}  // namespace

// Registers four benchmarks per record, named by string literal concatenation, for example
// "encode/Attitude/ours" and "decode/Attitude/libprotobuf".
#define ZUV_CODEC_BENCH(T, Make, Label)                                              \
    BENCHMARK(encode_ours<T, Make>)->Name("encode/" Label "/ours");                   \
    BENCHMARK(encode_libprotobuf<T, Make>)->Name("encode/" Label "/libprotobuf");     \
    BENCHMARK(decode_ours<T, Make>)->Name("decode/" Label "/ours");                   \
    BENCHMARK(decode_libprotobuf<T, Make>)->Name("decode/" Label "/libprotobuf");

ZUV_CODEC_BENCH(zuv::msp::Attitude, attitude, "Attitude")
ZUV_CODEC_BENCH(zuv::observer::DroneState, drone_state, "DroneState")
ZUV_CODEC_BENCH(zuv::vis::ImageData, image, "ImageData64KiB")
