// Keeps the test-support library non-empty until the first shared fixture lands.
namespace norvale::testing {
int support_library_anchor = 0;
}
