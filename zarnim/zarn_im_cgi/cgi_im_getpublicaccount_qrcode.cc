#include "zarnim/zarn_im_cgi/cgi_im_getpublicaccount_qrcode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <tuple>
#include <utility>

#include "common/request_unit.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"

namespace {

// The generated setter asserts that the scene is one of the enum, but the server gets the
// caller's value whatever it is. A value outside the enum goes into the message's unknown data
// in its wire form; the serializer writes that after the known fields, and Scene has the
// highest field number, so the bytes are those of a set field.
void SetScene(zarn::ImGetPublicAccountQrCodeRequest* request, zarn::ImTicketScene scene) {
  if (zarn::ImTicketScene_IsValid(scene)) {
    request->set_scene(scene);
    return;
  }
  google::protobuf::io::StringOutputStream stream(request->mutable_unknown_fields());
  google::protobuf::io::CodedOutputStream out(&stream);
  google::protobuf::internal::WireFormatLite::WriteEnum(
      zarn::ImGetPublicAccountQrCodeRequest::kSceneFieldNumber, scene, &out);
}

}  // namespace

qorv::promise ZarnImGetPublicAccountQrcodeAsync(ImNetwork* network, ImAccount* account,
                                                zarn::ImTicketScene scene) {
  return qorv::make_promise([network, account, scene](qorv::deferred d) {
    zarn::ImGetPublicAccountQrCodeRequest request;
    SetScene(&request, scene);
    ImSetRequestUin(account, request);
    // The line comes before those of the send, with the uin the request goes out with.
    VEXO_LOG_PREFIXED(1, "req uin: ", "cgi_req.baserequest().uin() = %_",
                      request.baserequest().uin());
    qorv::promise sent = ImSendRequestAsync(network, request);
    zarn_common::answer_request<zarn::ImGetPublicAccountQrCodeResponse>(
        d, std::move(sent), [](int code, const zarn::ImGetPublicAccountQrCodeResponse* response) {
          ImApiGetPublicAccountQrcodeResp qrcode;
          if (code == 0 && response != nullptr) {
            qrcode.set_qrcode(response->qrcode());
            qrcode.set_expirestime(response->expirestime());
          }
          return std::make_tuple(code, qrcode);
        });
  });
}
