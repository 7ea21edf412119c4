#!/usr/bin/env python3
"""Fails when libzarn.so takes from libqorv_shared.so a symbol that the support library does not
promise: the closed library replaces the stand-in under an unchanged libzarn.so, which would not
load if it needed a symbol only the stand-in has.

Usage: libzarn_symbols_test.py NM LIBZARN LIBQORV_SHARED
"""

import re
import subprocess
import sys

# What the support library promises: functions and variables by name, classes with all their
# members and type data.
PROMISED = {
    "MD5_buffer", "qorv::make_promise", "qorv::promise_base::s_next_id",
    "qorv::get_default_executor", "qorv::set_default_executor", "qorv::create_looper_thread",
    "qorv::executor::post", "qorv::looper::post", "qorv::looper::post_delayed",
    "qorv::looper::remove_posts", "qorv::looper::remove_delayed", "qorv::looper::remove_owner_tasks",
    "qorv::looper::quit", "qorv::bytesToHexString", "qorv::base64_encode", "qorv::base64_decode",
    "qorv::calculateFileMd5", "qorv::createDirectory", "qorv::filesize", "qorv::saveBufferToFile",
    "vexo::Logger::instance", "vexo::Logger::prepare", "vexo::Logger::typesafeFormat_",
    "vexo::Logger::commit", "vexo::Logger::addAppender", "vexo::Logger::setLevel",
    "vexo::Logger::reset", "vexo::typesafeFormat", "vexo::hex",
}
PROMISED_CLASSES = ["qorv::async_invokable", "qorv::Base64", "qorv::IniFile", "vexo::Sentry",
                    "vexo::LogString", "vexo::ScopedLog", "vexo::ILogAppender"]


def symbols(nm, library, which):
    out = subprocess.run([nm, "-D", "-C", which, library], check=True, capture_output=True,
                         text=True).stdout
    return {line.split(None, 2 if which == "--defined-only" else 1)[-1] for line in out.splitlines()}


def name_of(symbol):
    name = re.sub(r"^(typeinfo name for|typeinfo for|vtable for) ", "", symbol)
    return name.split("(")[0].replace("[abi:cxx11]", "")


def promised(name):
    return name in PROMISED or any(name == c or name.startswith(c + "::") for c in PROMISED_CLASSES)


def main(nm, libzarn, libqorv_shared):
    taken = symbols(nm, libzarn, "--undefined-only") & symbols(nm, libqorv_shared, "--defined-only")
    unpromised = sorted(s for s in taken if not promised(name_of(s)))
    for symbol in unpromised:
        print(f"libzarn.so takes {symbol} from libqorv_shared.so, which does not promise it")
    print(f"{len(taken)} symbols taken, {len(unpromised)} not promised")
    return 1 if unpromised or not taken else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
