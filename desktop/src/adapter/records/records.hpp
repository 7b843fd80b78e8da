// Every shared record, the service error and the input rules in one include.
#pragma once

#include "adapter/records/console_records.hpp"
#include "adapter/records/expected.hpp"
#include "adapter/records/image_records.hpp"
#include "adapter/records/input_rules.hpp"
#include "adapter/records/json_reader.hpp"
#include "adapter/records/json_record.hpp"
#include "adapter/records/json_writer.hpp"
#include "adapter/records/manifest_records.hpp"
#include "adapter/records/policy_records.hpp"
#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"
#include "adapter/records/string_map.hpp"
