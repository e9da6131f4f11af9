// What a local server sends back that is not what a server sends: a start
// that never answers, a handshake or a reply this side cannot read. Each ends
// in a failure that says what happened, within the registration's limits,
// with the server stopped and the caller's values as they were.

#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ole/abi.h"
#include "ole/com.h"
#include "ole/local/local_client.h"
#include "ole/local/wire.h"
#include "ole/registry.h"
#include "tests/support/scripted_server_control.h"

namespace {

using namespace ole;

constexpr const char* kClsidText = "{0E6C1B52-7A43-4D8B-9F20-5B1C6D7E8F91}";
constexpr CLSID kClsid = {0x0E6C1B52, 0x7A43, 0x4D8B, {0x9F, 0x20, 0x5B, 0x1C, 0x6D, 0x7E, 0x8F, 0x91}};
const std::string kRegistration = std::string("ProgID = Test.Answers\nCLSID = ") + kClsidText + "\n";

std::string Narrow(const OLECHAR* text) {
  std::string narrow;
  for (const OLECHAR* c = text; c && *c; ++c) narrow += static_cast<char>(*c);
  return narrow;
}

class LocalAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    if (object_) object_->Release();
    EXPECT_EQ(RunningLocalServerCount(), 0);
    CoUninitialize();
  }
  HRESULT Create() {
    return CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object_));
  }
  // Looks up the one name "Echo" on the object made.
  HRESULT LookUpEcho(DISPID* id) {
    std::u16string name = u"Echo";
    LPOLESTR names[] = {name.data()};
    return object_->GetIDsOfNames(GUID_NULL, names, 1, 0, id);
  }

  scripted::TempClassRegistry registry_;
  IDispatch* object_ = nullptr;
};

struct Start {
  const char* name;
  const char* how;  // OLE_TEST_START for the test server
  const char* says;
};

class BadStart : public LocalAnswersTest, public ::testing::WithParamInterface<Start> {};

// Guards against: a server that never answers, or answers its handshake with garbage, holding up start-up for
// sd-bus's own 90 seconds and then being reported as having closed its connection or exited.
TEST_P(BadStart, FailsWithinTheStartLimitSayingWhatHappened) {
  // A limit that a server started on a loaded machine still answers within,
  // so that each case fails for its own reason rather than for a slow start.
  registry_.Write("test.class",
                  kRegistration + "LocalServer = " + OLE_TEST_LOCAL_SERVER + "\nLocalServerStartTimeout = 4\n");
  setenv("OLE_TEST_START", GetParam().how, 1);
  EXPECT_EQ(Create(), CO_E_SERVER_EXEC_FAILURE);
  unsetenv("OLE_TEST_START");
  const std::string& reason = CreationFailureReason();
  EXPECT_NE(reason.find(std::string("local server ") + OLE_TEST_LOCAL_SERVER), std::string::npos) << reason;
  EXPECT_NE(reason.find(GetParam().says), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BadStart,
    ::testing::Values(Start{"Silent", "silent", "did not answer within 4 seconds and was stopped"},
                      Start{"ALineOfGarbage", "garbage",
                            "it sent a handshake this program cannot read (none complete within 4 seconds)"},
                      Start{"LinesOfGarbage", "garbage-lines",
                            "it sent a handshake this program cannot read (Operation not permitted) and was stopped"},
                      Start{"Exits", "exit", "it exited with status 2"}),
    [](const ::testing::TestParamInfo<Start>& start) { return std::string(start.param.name); });

// A server end that answers the handshake and the Ping as a real server does,
// every name lookup with one id per name (two per name when asked to), and
// every Invoke with what `answer` appends to the reply, or with `answer`
// writing raw bytes on the connection when it returns false.
struct Crafted {
  std::function<bool(sd_bus_message* reply, int fd)> answer;
  bool twoIdsPerName = false;
};

int Handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const auto& crafted = *static_cast<const Crafted*>(userdata);
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_return(m, &reply) < 0) return -ENOMEM;
  bool send = true;
  if (sd_bus_message_is_method_call(m, wire::kInterface, "GetIDsOfNames")) {
    const DISPID ids[] = {1, 1};
    sd_bus_message_append(reply, "i", S_OK);
    sd_bus_message_append_array(reply, 'i', ids, (crafted.twoIdsPerName ? 2 : 1) * sizeof(DISPID));
  } else {
    send = crafted.answer(reply, sd_bus_get_fd(sd_bus_message_get_bus(m)));
  }
  if (send) sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return 1;
}

void ServeCrafted(int fd, const Crafted& crafted) {
  sd_bus* bus = nullptr;
  sd_id128_t id;
  const int own = dup(fd);
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_id128_randomize(&id);
  if (r >= 0) r = sd_bus_set_fd(bus, own, own);
  if (r >= 0) r = sd_bus_set_server(bus, 1, id);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_add_object(bus, nullptr, wire::kObjectPath, Handle, const_cast<Crafted*>(&crafted));
  while (r >= 0) {
    r = sd_bus_process(bus, nullptr);
    if (r == 0) r = sd_bus_wait(bus, UINT64_MAX);
  }
  sd_bus_close_unref(bus);
}

// The end of a well-formed Invoke reply after its references: an empty
// EXCEPINFO and no argument in error.
void AppendNoException(sd_bus_message* reply, std::uint32_t argError = 0xFFFFFFFFu) {
  sd_bus_message_append(reply, "(qaqaqaqui)", 0, 0, 0, 0, 0u, 0);
  sd_bus_message_append(reply, "u", argError);
}

// The end of a well-formed Invoke reply after its status and result: no
// references, an empty EXCEPINFO and no argument in error.
void AppendTail(sd_bus_message* reply, std::uint32_t argError = 0xFFFFFFFFu) {
  sd_bus_message_append(reply, "a(u(qv))", 0);
  AppendNoException(reply, argError);
}

struct Garble {
  const char* name;
  std::function<bool(sd_bus_message*, int)> answer;
};

// A reply to a call that succeeded with no result, sending back the
// references given as the array "a(u(qv))" takes them: their count, then each
// one's index, type, signature and value.
template <typename... Fields>
Garble ReferencesSent(const char* name, Fields... references) {
  return Garble{name, [=](sd_bus_message* reply, int) {
                  sd_bus_message_append(reply, "i(qv)", S_OK, VT_EMPTY, "y", 0);
                  sd_bus_message_append(reply, "a(u(qv))", references...);
                  AppendNoException(reply);
                  return true;
                }};
}

class GarbledReply : public LocalAnswersTest, public ::testing::WithParamInterface<Garble> {};

// Guards against: a garbled reply shown as "The parameter is incorrect.", "Catastrophic failure." or a
// plausible wrong value, with the caller's reference half written back.
TEST_P(GarbledReply, SaysTheReplyCannotBeReadStopsTheServerAndKeepsTheCallersValues) {
  const Crafted crafted{GetParam().answer};
  scripted::RelayedLocalServer server(registry_, kRegistration, [&](int fd) { ServeCrafted(fd, crafted); });
  ASSERT_EQ(Create(), S_OK);
  DISPID id = 0;
  ASSERT_EQ(LookUpEcho(&id), S_OK);

  LONG mine = 41;
  VARIANT arg{};
  arg.vt = VT_I4 | VT_BYREF;
  arg.plVal = &mine;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  VARIANT result{};
  EXCEPINFO info{};
  ASSERT_EQ(object_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, &info, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, RPC_E_INVALID_DATAPACKET);
  const std::string description = Narrow(info.bstrDescription);
  EXPECT_NE(description.find("The server " + scripted::RelayedLocalServer::RelayPath() +
                             " sent a reply this program cannot read"),
            std::string::npos)
      << description;
  EXPECT_EQ(mine, 41) << "the reference is written back only from a reply that reads whole";
  EXPECT_EQ(result.vt, VT_EMPTY);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);

  info = EXCEPINFO{};
  EXPECT_EQ(object_->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, &info, nullptr), DISP_E_EXCEPTION);
  EXPECT_NE(Narrow(info.bstrDescription).find("is no longer running: it sent what this program cannot read"),
            std::string::npos)
      << Narrow(info.bstrDescription);
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GarbledReply,
    ::testing::Values(Garble{"AnotherForm",
                             [](sd_bus_message* reply, int) { return sd_bus_message_append(reply, "i", S_OK) >= 0; }},
                      Garble{"FieldsPastItsEnd",
                             [](sd_bus_message* reply, int) {
                               sd_bus_message_append(reply, "i(qv)", S_OK, VT_I4, "i", 5);
                               AppendTail(reply);
                               return sd_bus_message_append(reply, "u", 7u) >= 0;
                             }},
                      Garble{"AResultThatDoesNotRead",
                             [](sd_bus_message* reply, int) {
                               sd_bus_message_append(reply, "i(qv)", S_OK, VT_BSTR, "s", "Clse");
                               AppendTail(reply);
                               return true;
                             }},
                      ReferencesSent("AReferenceNotSent", 1, 3u, VT_I4, "i", 42),
                      ReferencesSent("AReferenceOfAnotherKind", 1, 0u, VT_R8, "d", 42.0),
                      ReferencesSent("AReferenceTwice", 2, 0u, VT_I4, "i", 42, 0u, VT_I4, "i", 43),
                      Garble{"AnArgumentInErrorBeyondTheCall",
                             [](sd_bus_message* reply, int) {
                               sd_bus_message_append(reply, "i(qv)", DISP_E_TYPEMISMATCH, VT_EMPTY, "y", 0);
                               AppendTail(reply, 7);
                               return true;
                             }},
                      Garble{"BytesThatAreNoMessage",
                             [](sd_bus_message*, int fd) {
                               const char junk[16] = {'\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF',
                                                      '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF'};
                               EXPECT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
                               return false;
                             }}),
    [](const ::testing::TestParamInfo<Garble>& garble) { return std::string(garble.param.name); });

// Guards against: a lookup reply with more or fewer ids than names padded or cut to fit, so that later calls
// go to a member nobody asked for ("Member not found.").
TEST_F(LocalAnswersTest, ALookupAnsweredWithAnotherNumberOfIdsCannotBeRead) {
  Crafted crafted{[](sd_bus_message*, int) { return false; }, true};
  scripted::RelayedLocalServer server(registry_, kRegistration, [&](int fd) { ServeCrafted(fd, crafted); });
  ASSERT_EQ(Create(), S_OK);
  DISPID id = 0;
  EXPECT_EQ(LookUpEcho(&id), RPC_E_INVALID_DATAPACKET);
  EXPECT_EQ(id, DISPID_UNKNOWN);
  EXPECT_NE(CreationFailureReason().find("sent a reply this program cannot read"), std::string::npos)
      << CreationFailureReason();
}

}  // namespace
