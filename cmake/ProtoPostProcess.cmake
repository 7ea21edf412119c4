# Rewrites one generated .pb.cc (and its .pb.h) so that the messages behave as the system expects:
# - nothing a parse does not understand is kept: unknown fields and enum values outside the
#   valid set are dropped when the parse of each (nested) message ends, so the next
#   serialisation does not carry them;
# - merging a message into itself stops the process in every build type, not only in debug.
file(READ "${PB_CC}" content)
string(REPLACE "message_done:\n" "message_done:\n  _internal_metadata_.Clear<std::string>();\n"
       content "${content}")
# The packaged runtime reports a failed check by throwing; the noexcept frame turns that into
# std::terminate, so no handler on the way (a promise continuation's, say) can swallow it.
string(REPLACE "GOOGLE_DCHECK_NE(&from, _this);"
       "[&]() noexcept { GOOGLE_CHECK_NE(&from, this); }();" content "${content}")
file(WRITE "${PB_CC}" "${content}")

# A header generated with the export macro names it without defining it; it gets the default
# definition, so that an application can include the installed header as it is.
file(READ "${PB_H}" header)
if(header MATCHES "ZARN_PROTO_EXPORT")
  set(marker "// @@protoc_insertion_point(includes)\n")
  set(default_export [=[
#ifndef ZARN_PROTO_EXPORT
#define ZARN_PROTO_EXPORT __attribute__((visibility("default")))
#endif
]=])
  string(REPLACE "${marker}" "${marker}${default_export}" header "${header}")
  file(WRITE "${PB_H}" "${header}")
endif()
