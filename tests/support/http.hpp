#pragma once
// JSON over HTTP for the API tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include "util/json.hpp"

namespace testhttp {

inline Json json_of(const httplib::Result& r) { return Json::parse(r->body); }

inline Json post_json(httplib::Client& c, const std::string& path, const Json& body) {
    auto r = c.Post(path.c_str(), jsonu::dump(body), "application/json");
    EXPECT_TRUE(r);
    return json_of(r);
}

}  // namespace testhttp
