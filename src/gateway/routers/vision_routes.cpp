/*
 * Declares the vision manager's five GET routes under "/zuv-api/gateway/vis", each sending the
 * empty GetVisDataRequest.
 */
#include "gateway/routers/vision_routes.hpp"

#include "vis.pb.h"

namespace zuv::gateway::routers {

namespace {

using namespace zuv::vis;

constexpr RouteRow rows[] = {
    {Verb::Get, "/image", "GetImage", message<GetVisDataRequest>, message<ImageData>},
    {Verb::Get, "/arucos", "GetArucos", message<GetVisDataRequest>, message<ArucoData>},
    {Verb::Get, "/qrcodes", "GetQRCodes", message<GetVisDataRequest>, message<QRCodeData>},
    {Verb::Get, "/blobs", "GetBlobs", message<GetVisDataRequest>, message<BlobData>},
    {Verb::Get, "/camera_parameters", "GetCameraParameters", message<GetVisDataRequest>, message<CameraParameters>},
};

}  // namespace

// Backend::Vision binds clients.vision, which connect_clients tries only once before falling back
// to a lazy channel.
const RouteGroup vision_routes{"/zuv-api/gateway/vis", "zuv.vis.VisionManager",
                               "zuv_api_gateway::routers::vision_routers", Backend::Vision, rows};

}  // namespace zuv::gateway::routers
