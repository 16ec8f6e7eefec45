#pragma once
// Every record type of the .proto files, in a fixed order, so that a harness can let the first
// input byte choose the type its remaining bytes are read as.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <vector>

#include "proto/descriptor_set.hpp"

namespace zuv::fuzz {

inline void add_types(const google::protobuf::Descriptor& d, std::vector<const google::protobuf::Message*>& out) {
    if (const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&d)) out.push_back(prototype);
    for (int i = 0; i < d.nested_type_count(); ++i) add_types(*d.nested_type(i), out);
}

inline const std::vector<const google::protobuf::Message*>& message_types() {
    static const auto types = [] {
        std::vector<const google::protobuf::Message*> out;
        google::protobuf::FileDescriptorSet set;
        const auto bytes = proto::file_descriptor_set();
        if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) std::abort();
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        for (const auto& file : set.file()) {
            const auto* f = pool->FindFileByName(file.name());
            if (f == nullptr) continue;
            for (int i = 0; i < f->message_type_count(); ++i) add_types(*f->message_type(i), out);
        }
        if (out.empty()) std::abort();
        return out;
    }();
    return types;
}

}  // namespace zuv::fuzz
