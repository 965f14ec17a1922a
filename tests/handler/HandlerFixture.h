#pragma once
// A handler whose two device interfaces are fakes the test holds on to.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "handler/PKSC11Handler.h"
#include "tests/handler/FakeDeviceInterface.h"

namespace handler_test {

struct FakeBed {
  FakeBed() {
    DeviceInterfaceFactory factory;
    factory.usb = [this](const ClientIdentity& identity) -> std::unique_ptr<PKSC11DeviceInterface> {
      ++usbBuilt;
      usbIdentity = identity;
      auto device = std::make_unique<FakeDeviceInterface>();
      usb = device.get();
      prepareUsb(*device);
      return device;
    };
    factory.card = [this](const ClientIdentity&) -> std::unique_ptr<CardDeviceInterface> {
      ++cardBuilt;
      auto device = std::make_unique<FakeDeviceInterface>();
      card = device.get();
      prepareCard(*device);
      return device;
    };
    handler = std::make_unique<PKSC11Handler>(std::move(factory));
  }

  // Set before init: what each interface holds when it is built.
  std::function<void(FakeDeviceInterface&)> prepareUsb = [](FakeDeviceInterface&) {};
  std::function<void(FakeDeviceInterface&)> prepareCard = [](FakeDeviceInterface&) {};

  // A USB token "S1" with device information, made active by init.
  void initWithUsbToken(const char* serial = "S1") {
    prepareUsb = [serial](FakeDeviceInterface& device) {
      device.connected = {serial};
      device.deviceInfo[serial].tokenName = "token";
    };
    handler->init(0, nullptr, 2);
  }

  std::unique_ptr<PKSC11Handler> handler;
  FakeDeviceInterface* usb = nullptr;
  FakeDeviceInterface* card = nullptr;
  std::atomic<int> usbBuilt{0};
  std::atomic<int> cardBuilt{0};
  ClientIdentity usbIdentity;
};

}  // namespace handler_test
