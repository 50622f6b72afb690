// Owners of libcurl's handles, each freed by the call libcurl pairs with the
// one that made it.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace zp::dl::curl {

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using List = std::unique_ptr<curl_slist, ListFree>;

}  // namespace zp::dl::curl
