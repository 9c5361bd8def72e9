/*
 * Fills in the fixed application configuration, joins it with the page table and icon into one
 * context, and runs a function on a thread whose stack size the caller picks. The thread helper
 * hands its job over by pointer and waits, so the caller sees it as an ordinary blocking call.
 */
#include "shell/config.hpp"

#include <pthread.h>

#include <exception>

#include "crash.hpp"

namespace corvel::shell {

AppConfiguration app_configuration() {
  AppConfiguration c;
  c.product.name = "Corvel";
  // The version stands here twice, as text and as three numbers; nothing in this function compares
  // them, so change them together.
  c.product.version = "0.2.1";
  c.product.version_major = 0;
  c.product.version_minor = 2;
  c.product.version_patch = 1;
  c.product.identifier = "com.quillo.corvel";
  c.product.description = "Corvel - 文件画布与素材库（一期本地最小版）";
  c.product.package_name = "corvel";
  c.product.authors = "quillo";
  c.product.icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};

  c.window.label = "main";
  c.window.page = "/index.html";
  c.window.title = "Corvel · 文件画布与素材库";
  c.window.width = 1440;
  c.window.height = 900;
  c.window.min_width = 1080;
  c.window.min_height = 680;
  c.window.centered = true;

  c.dev_url = "http://localhost:1420/";
#ifdef CORVEL_DEV_PAGE
  c.use_dev_url = true;
#endif
  // Only the page's own origin; inline styles stay allowed because the page sets style attributes.
  // Scripts come only from the page's built assets: library files share the origin.
  c.security.content_security_policy =
      "default-src 'self'; script-src corvel://localhost/assets/; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self' data:; connect-src 'self'; "
      "object-src 'none'; base-uri 'self'; form-action 'none'; frame-src 'none'";
  c.permissions = {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open", "plugin:drag|start_drag",
                   "plugin:process|exit"};
  return c;
}

// Only the pointer to the icon is kept, so the icon must outlive the context.
AppContext build_app_context(const PageTable& pages, const EmbeddedFile* icon_png) {
  AppContext ctx;
  ctx.config = app_configuration();
  ctx.pages = pages;
  ctx.icon_png = icon_png;
  return ctx;
}

namespace {

// Lives on the stack of run_on_thread_with_stack, which stays valid because that function joins
// the thread before returning.
struct ThreadJob {
  const std::function<void()>* body;
  std::exception_ptr error;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  install_thread_signal_stack();
  try {
    (*job->body)();
  } catch (...) {
    // An exception leaving a thread's start function would end the process, so it is stored here
    // and rethrown after the join.
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  ThreadJob job{&body, nullptr};
  pthread_t th;
  // A stack size the system rejects, such as one below its minimum, counts as not started: the
  // caller gets false and `body` has not run.
  const bool started =
      pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&th, &attr, thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(th, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

}  // namespace corvel::shell
