// Opens storage files by storage id; "mcap" is the only one built in.
#pragma once

#include <memory>

#include "rosbag2_storage/storage_interfaces/read_only_interface.hpp"
#include "rosbag2_storage/storage_interfaces/read_write_interface.hpp"
#include "rosbag2_storage/storage_options.hpp"

namespace rosbag2_storage
{

class StorageFactoryInterface
{
public:
  virtual ~StorageFactoryInterface() = default;
  // options.uri is the file path (".mcap" is appended when missing).
  virtual std::shared_ptr<storage_interfaces::ReadOnlyInterface> open_read_only(
    const StorageOptions & options) = 0;
  // options.uri is the file path without the extension; the file must not exist.
  virtual std::shared_ptr<storage_interfaces::ReadWriteInterface> open_read_write(
    const StorageOptions & options) = 0;
};

class StorageFactory : public StorageFactoryInterface
{
public:
  // Throw std::runtime_error for an unknown storage id or a file that cannot
  // be opened. An empty storage id means "mcap".
  std::shared_ptr<storage_interfaces::ReadOnlyInterface> open_read_only(
    const StorageOptions & options) override;
  std::shared_ptr<storage_interfaces::ReadWriteInterface> open_read_write(
    const StorageOptions & options) override;
};

}  // namespace rosbag2_storage
