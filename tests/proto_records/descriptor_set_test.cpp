// The embedded descriptor set: the nine files in import order, their schema identical to the
// generated records', and the configuration comments kept exactly as the command-line tool
// shows them.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <map>
#include <string>
#include <vector>

#include "config.pb.h"
#include "dxl.pb.h"
#include "gpio.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "observer.pb.h"
#include "proto/descriptor_set.hpp"
#include "vis.pb.h"
#include "websocket.pb.h"

namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;
using google::protobuf::SourceCodeInfo;

// Parsed once and shared by all tests. A parse failure is counted against whichever test calls
// this first.
const FileDescriptorSet& embedded_set() {
  static const FileDescriptorSet set = [] {
    FileDescriptorSet s;
    auto bytes = zuv::proto::file_descriptor_set();
    EXPECT_TRUE(s.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return s;
  }();
  return set;
}

// Linear search by file name. When the name is absent it records a non-fatal failure and returns
// an empty static proto, so the caller's test goes on running.
const FileDescriptorProto& file_named(const std::string& name) {
  for (const auto& f : embedded_set().file()) {
    if (f.name() == name) return f;
  }
  ADD_FAILURE() << "no file " << name;
  static const FileDescriptorProto none;
  return none;
}

// Leading comments of a file, keyed by location path.
std::map<std::vector<int>, std::string> leading_comments(const FileDescriptorProto& file) {
  // A location path lists the descriptor.proto field numbers and indices leading to an element:
  // {4, 0, 2, 0} is message_type 0, field 0, and {6, 0, 2, 1} is service 0, method 1. If a path
  // repeats, the last comment found for it wins.
  std::map<std::vector<int>, std::string> out;
  for (const auto& loc : file.source_code_info().location()) {
    if (loc.has_leading_comments()) out[{loc.path().begin(), loc.path().end()}] = loc.leading_comments();
  }
  return out;
}

// One expected file: service is null when the file declares none, and imports lists its
// dependencies in order.
struct FileRow {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
  int messages;
  const char* service;
  int methods;
};

TEST(DescriptorSet, NineFilesInImportOrder) {
  const std::vector<FileRow> rows = {
      {"msp.proto", "zuv.msp", {}, 44, "MspService", 41},
      {"google/protobuf/empty.proto", "google.protobuf", {}, 1, nullptr, 0},
      {"nav.proto", "zuv.nav", {"google/protobuf/empty.proto"}, 11, "NavigationManager", 7},
      {"vis.proto", "zuv.vis", {}, 6, "VisionManager", 5},
      {"config.proto", "zuv.config", {"google/protobuf/empty.proto"}, 32, "ConfigService", 13},
      {"observer.proto", "zuv.observer", {"google/protobuf/empty.proto"}, 7, "ObserverService", 7},
      {"dxl.proto", "zuv.dxl", {}, 31, "DxlService", 28},
      {"websocket.proto", "zuv.websocket", {"google/protobuf/empty.proto"}, 1, "WebSocketBridge", 1},
      {"gpio.proto", "zuv.gpio", {}, 3, "GpioService", 2},
  };
  const auto& set = embedded_set();
  // Each row is compared by position, so the embedded files must appear in exactly this order.
  ASSERT_EQ(set.file_size(), static_cast<int>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& f = set.file(static_cast<int>(i));
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(f.name(), row.name);
    EXPECT_EQ(f.package(), row.package);
    EXPECT_EQ(std::vector<std::string>(f.dependency().begin(), f.dependency().end()), row.imports);
    EXPECT_EQ(f.message_type_size(), row.messages);
    EXPECT_EQ(f.syntax(), "proto3");
    EXPECT_TRUE(f.has_source_code_info());
    if (row.service) {
      ASSERT_EQ(f.service_size(), 1);
      EXPECT_EQ(f.service(0).name(), row.service);
      EXPECT_EQ(f.service(0).method_size(), row.methods);
    } else {
      EXPECT_EQ(f.service_size(), 0);
    }
  }
  // Index 4 is config.proto. The comment paths below that start with {4, 0} rely on Config being
  // its first message.
  EXPECT_EQ(set.file(4).message_type(0).name(), "Config");
}

// Each embedded file, stripped of its source information, is exactly the schema that the
// generated records were compiled from: names, numbers, types, nesting, json names, options.
TEST(DescriptorSet, SchemaMatchesGeneratedRecords) {
  // The same files in the same order as the embedded set. Any one record per file is enough to
  // reach its FileDescriptor.
  const std::vector<const google::protobuf::FileDescriptor*> generated = {
      zuv::msp::Attitude::descriptor()->file(),
      google::protobuf::Empty::descriptor()->file(),
      zuv::nav::Vector3::descriptor()->file(),
      zuv::vis::ImageData::descriptor()->file(),
      zuv::config::Config::descriptor()->file(),
      zuv::observer::DroneState::descriptor()->file(),
      zuv::dxl::DxlScanResponse::descriptor()->file(),
      zuv::websocket::CameraFrame::descriptor()->file(),
      zuv::gpio::PinResponse::descriptor()->file(),
  };
  const auto& set = embedded_set();
  ASSERT_EQ(set.file_size(), static_cast<int>(generated.size()));
  for (std::size_t i = 0; i < generated.size(); ++i) {
    FileDescriptorProto expected;
    generated[i]->CopyTo(&expected);
    // CopyTo leaves out json names and source info, so the json names are copied in separately,
    // and the embedded side drops its source info to match.
    generated[i]->CopyJsonNameTo(&expected);
    FileDescriptorProto embedded = set.file(static_cast<int>(i));
    embedded.clear_source_code_info();
    std::string diff;
    // With default settings, repeated fields are compared element by element in order, so
    // declaration order is part of what must match.
    google::protobuf::util::MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(expected, embedded)) << generated[i]->name() << ":\n" << diff;
  }
}

TEST(DescriptorSet, NamesThatOnlyTheDescriptorKeeps) {
  const auto& msp = file_named("msp.proto");
  // Indices are declaration positions. Each ASSERT on the name guards the indices that follow it.
  const auto& board = msp.message_type(6);
  ASSERT_EQ(board.name(), "BoardInfo");
  EXPECT_EQ(board.field(4).name(), "target_name_length");
  EXPECT_EQ(board.field(4).json_name(), "targetNameLength");

  const auto& api = msp.message_type(4);
  ASSERT_EQ(api.name(), "ApiVersion");
  EXPECT_EQ(api.field(0).json_name(), "mspProtocolVersion");

  // A field already spelled in camel case, distanceMm, keeps its name as its json name.
  const auto& range = msp.message_type(37);
  ASSERT_EQ(range.name(), "SensorRangefinderV2");
  EXPECT_EQ(range.field(1).name(), "distanceMm");
  EXPECT_EQ(range.field(1).json_name(), "distanceMm");

  const auto& logger = file_named("config.proto").message_type(4);
  ASSERT_EQ(logger.name(), "LoggerConfig");
  EXPECT_EQ(logger.field(0).json_name(), "logLevel");

  // A map field is stored as a repeated field of a nested entry type that carries the map_entry
  // option.
  const auto& result = file_named("nav.proto").message_type(10);
  ASSERT_EQ(result.name(), "CommandResult");
  ASSERT_EQ(result.nested_type_size(), 1);
  EXPECT_EQ(result.nested_type(0).name(), "DataEntry");
  EXPECT_TRUE(result.nested_type(0).options().map_entry());
  EXPECT_EQ(result.field(2).type_name(), ".zuv.nav.CommandResult.DataEntry");
  EXPECT_EQ(result.field(2).label(), google::protobuf::FieldDescriptorProto::LABEL_REPEATED);

  // Field numbers need not follow positions: the fourth field of VisionConfig has number 6.
  const auto& vision = file_named("config.proto").message_type(25);
  ASSERT_EQ(vision.name(), "VisionConfig");
  ASSERT_EQ(vision.field_size(), 4);
  EXPECT_EQ(vision.field(3).name(), "camera");
  EXPECT_EQ(vision.field(3).number(), 6);
}

// Paths {4, m, 2, f} are field comments, {4, m} are message titles, and {6, 0, 2, n} are method
// comments of the config service. Each stored comment keeps its leading blank and trailing
// newline.
TEST(DescriptorSet, ConfigurationCommentsAreStoredVerbatim) {
  const auto comments = leading_comments(file_named("config.proto"));
  struct Case {
    std::vector<int> path;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{4, 0, 2, 0}, " Метаданные проекта\n"},
      {{4, 0, 2, 5}, " Конфигурация процесса для работы с GPIO\n"},
      // Plain double quotes here, a backslash before each quote in the next three.
      {{4, 5, 2, 4}, " Путь к serial порту (например \"/dev/tty/ACM0\")\n"},
      {{4, 26, 2, 0},
       " URL или индекс камеры. Примеры: \\\"0\\\" (USB камера), \\\"http://ip:port/stream\\\", \\\"rtsp://...\\\"\n"},
      {{4, 7, 2, 0}, " Алгоритм планирования пути. Доступные варианты: \\\"carrot\\\"\n"},
      {{4, 10, 2, 3}, " Температура softmax-взвешивания. Низкие значения делают выбор более \\\"жадным\\\"\n"},
      // Two blanks before "(Feature" in three of the carrot planner's comments, one in the fourth.
      {{4, 8, 2, 0}, " Разрешение сетки (м). Зарезервировано для будущих версий  (Feature: препядствия)\n"},
      {{4, 8, 2, 3}, " Горизонтальный зазор (м). Зарезервировано для будущих версий (Feature: препядствия)\n"},
      {{4, 24, 2, 10}, " Максимальная длина сегмента (м). Более длинные сегменты разбиваются на части\n"},
      // Message titles and the service's group titles.
      {{4, 6}, " =============== NAVIGATION CONFIGURATION ===============\n"},
      {{4, 30}, " --------- GPIO CONFIGURATION ---------\n"},
      {{6, 0, 2, 0}, " Global configs\n"},
      {{6, 0, 2, 4}, " System utils config\n"},
      {{6, 0, 2, 12}, " Select Drone Config logic\n"},
  };
  for (const auto& c : cases) {
    auto it = comments.find(c.path);
    ASSERT_NE(it, comments.end()) << ::testing::PrintToString(c.path);
    EXPECT_EQ(it->second, c.text) << ::testing::PrintToString(c.path);
  }
  // Fields without a description stay without one.
  EXPECT_FALSE(comments.contains({4, 5, 2, 0}));   // MspConfig.grpc
  EXPECT_FALSE(comments.contains({4, 1, 2, 0}));   // GrpcConfig.host
  EXPECT_FALSE(comments.contains({4, 19}));        // TakeoffTiming has no title
  EXPECT_FALSE(comments.contains({6, 0, 2, 1}));   // GetVisionConfig
}

// The tool reads descriptions only from leading comments; anything that protoc would file as
// trailing or detached would silently vanish from its output.
TEST(DescriptorSet, CommentsAreLeadingAndWellFormed) {
  // Every leading comment, empty.proto's included, must begin with a blank and end with a newline.
  // The checks on trailing and detached comments apply only to the project's own files.
  for (const auto& file : embedded_set().file()) {
    const bool ours = file.name() != "google/protobuf/empty.proto";
    for (const auto& loc : file.source_code_info().location()) {
      if (loc.has_leading_comments()) {
        EXPECT_GT(loc.path_size(), 0) << file.name();
        EXPECT_EQ(loc.leading_comments().front(), ' ') << file.name();
        EXPECT_EQ(loc.leading_comments().back(), '\n') << file.name();
      }
      if (ours) {
        EXPECT_FALSE(loc.has_trailing_comments()) << file.name() << ": " << loc.trailing_comments();
        EXPECT_EQ(loc.leading_detached_comments_size(), 0) << file.name();
      }
    }
  }
}

// Collects every config.proto field without a leading comment, messages and fields in declaration
// order. The expected list must follow that same order, and any new undescribed field fails the
// test.
TEST(DescriptorSet, EveryConfigFieldCarriesADescriptionExceptTheKnownFew) {
  const auto& config = file_named("config.proto");
  const auto comments = leading_comments(config);
  std::vector<std::string> undescribed;
  for (int m = 0; m < config.message_type_size(); ++m) {
    const auto& msg = config.message_type(m);
    for (int f = 0; f < msg.field_size(); ++f) {
      if (!comments.contains({4, m, 2, f})) undescribed.push_back(msg.name() + "." + msg.field(f).name());
    }
  }
  const std::vector<std::string> expected = {"GrpcConfig.host",       "GrpcConfig.port",
                                             "MspConfig.grpc",        "NavigationConfig.grpc",
                                             "VisionConfig.grpc",     "SelectedDroneRequest.name"};
  EXPECT_EQ(undescribed, expected);
}

// The tool walks the configuration tree by simple names: every message-typed field below
// Config must lead to a top-level message of config.proto.
TEST(DescriptorSet, ConfigTreeUsesTopLevelMessagesOnly) {
  // config.proto may declare no nested types. top counts how often each top-level message name
  // occurs.
  const auto& config = file_named("config.proto");
  std::map<std::string, int> top;
  for (const auto& m : config.message_type()) {
    EXPECT_EQ(m.nested_type_size(), 0) << m.name();
    top[m.name()]++;
  }
  for (const auto& m : config.message_type()) {
    for (const auto& f : m.field()) {
      // Enum and scalar fields are skipped; only message-typed fields are followed.
      if (f.type() != google::protobuf::FieldDescriptorProto::TYPE_MESSAGE) continue;
      const std::string prefix = ".zuv.config.";
      // type_name is fully qualified with a leading dot, so every message type must come from the
      // package zuv.config.
      ASSERT_TRUE(f.type_name().starts_with(prefix)) << m.name() << "." << f.name();
      // operator[] yields 0 for an unknown name, so a field whose type is not a top-level message
      // fails here, as does a duplicated name.
      EXPECT_EQ(top[f.type_name().substr(prefix.size())], 1) << m.name() << "." << f.name();
    }
  }
}

}  // namespace
