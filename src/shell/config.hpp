#pragma once
// The fixed application configuration the window is started from; every value is a build constant.
#include <functional>
#include <string>
#include <vector>

#include "shell/page_table.hpp"

namespace corvel::shell {

struct ProductInfo {
  std::string name;
  std::string version;
  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::string authors;
  std::vector<std::string> icons;
};

struct WindowConfig {
  std::string label;
  std::string page;  // key of the entry document in the page table
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = true;
};

struct SecurityConfig {
  std::string content_security_policy;  // sent with every page file
};

struct AppConfiguration {
  ProductInfo product;
  WindowConfig window;
  std::string dev_url;  // the development server, used when the build asks for it
  bool use_dev_url = false;
  SecurityConfig security;
  // The shell operations the page may call; nothing else of the shell is reachable from the page.
  std::vector<std::string> permissions;
};

struct AppContext {
  AppConfiguration config;
  PageTable pages;
  const EmbeddedFile* icon_png = nullptr;  // may be null: the window then has no icon of its own
};

AppConfiguration app_configuration();
AppContext build_app_context(const PageTable& pages, const EmbeddedFile* icon_png);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. Answers false when
// the thread cannot be created; an exception of `body` is rethrown here.
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body);

}  // namespace corvel::shell
