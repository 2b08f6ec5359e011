#pragma once
// Where the estimation's console text goes. By default the process's standard
// streams; the Python module points the sink at sys.stdout / sys.stderr, so
// that notebooks and redirections see the text. Messages are collected whole
// and handed over in one piece, so the bytes are those of the message.
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include <unistd.h>

namespace calib {

enum class ConsoleStream { Out, Err };

struct ConsoleSink {
    std::function<void(ConsoleStream, const std::string&)> write;  // empty: the standard streams
    std::function<bool()> out_is_terminal;                         // empty: asks file descriptor 1
};

// Set once, when the module loads, before any thread of a batch exists.
inline ConsoleSink& console_sink() {
    static ConsoleSink sink;
    return sink;
}

inline void write_to_standard_stream(ConsoleStream stream, const std::string& text) {
    std::ostream& os = stream == ConsoleStream::Out ? std::cout : std::cerr;
    os << text;
    os.flush();
}

// Output errors are not the estimation's business: nothing here throws.
inline void console_write(ConsoleStream stream, const std::string& text) noexcept {
    try {
        const ConsoleSink& sink = console_sink();
        if (sink.write)
            sink.write(stream, text);
        else
            write_to_standard_stream(stream, text);
    } catch (...) {
    }
}

inline bool console_out_is_terminal() noexcept {
    try {
        const ConsoleSink& sink = console_sink();
        return sink.out_is_terminal ? sink.out_is_terminal() : isatty(1) == 1;
    } catch (...) {
        return false;
    }
}

// One message, formatted like a default stream and written out when the
// statement that built it ends: console_err() << "text " << k << "\n";
class ConsoleMessage {
public:
    explicit ConsoleMessage(ConsoleStream stream) : stream_(stream) {}
    ConsoleMessage(ConsoleMessage&& other) noexcept : stream_(other.stream_), text_(std::move(other.text_)) {
        other.moved_ = true;
    }
    ConsoleMessage(const ConsoleMessage&) = delete;
    ConsoleMessage& operator=(const ConsoleMessage&) = delete;
    ConsoleMessage& operator=(ConsoleMessage&&) = delete;
    ~ConsoleMessage() {
        if (!moved_) console_write(stream_, text_.str());
    }

    template <class T>
    ConsoleMessage& operator<<(const T& item) {
        text_ << item;
        return *this;
    }
    ConsoleMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        manipulator(text_);
        return *this;
    }

private:
    ConsoleStream stream_;
    std::ostringstream text_;
    bool moved_ = false;
};

inline ConsoleMessage console_out() { return ConsoleMessage(ConsoleStream::Out); }
inline ConsoleMessage console_err() { return ConsoleMessage(ConsoleStream::Err); }

}  // namespace calib
