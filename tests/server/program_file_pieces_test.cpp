// A program file's download answered in pieces read from the store: the head and the pieces
// together are the reply the whole file's text made, byte for byte, and a file published again
// mid-download, or a store that fails, stops the pieces instead of joining two files. The server
// is a real one on a real SQLite file (chat_server_fixture.h); the actions are called as its
// workers call them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "chat_server_fixture.h"
#include "server/hex_text.h"
#include "server/http_reply.h"
#include "server/store_transaction.h"
#include "server_test_support.h"

namespace {

class ProgramFilePieces : public ChatServer {
protected:
    void publish(const std::string& name, const std::string& content, char signature_byte = '\x5a') {
        program_file_row f{name, 18, content, std::string(64, signature_byte)};
        std::string error;
        const chat_store& st = server.state.store;
        ASSERT_EQ(run_in_transaction(st, true, [&](store_session* s) { return st.ops->put_program_file(s, f); }, &error),
                  STORE_OK)
            << error;
    }
    // Answers body as a listener that writes pieces (in_pieces) or whole replies does.
    action_outcome answer(const std::string& body, bool in_pieces) {
        server.state.program_files_in_pieces = in_pieces;
        return handle_chat_request(&server.state, body, "127.0.0.1", std::chrono::steady_clock::now());
    }
    std::string download(const std::string& fn) { return "a=dlfile&fn=" + fn + "&regdata=" + bob("chatwith", "alice"); }

    // The head and every piece of a streamed outcome, read as the listener reads them, or what
    // stopped them. At most one call for each byte of the file and one more.
    std::string streamed_reply(const program_file_stream& stream, std::size_t max_bytes, piece_result* stopped) {
        std::string reply = program_file_reply_head(stream);
        std::string piece;
        *stopped = piece_result::ok;
        for (std::uint64_t offset = 0, calls = 0; offset < stream.content_size && calls <= stream.content_size; ++calls) {
            *stopped = read_program_file_piece(&server.state, stream, offset, max_bytes, &piece);
            if (*stopped != piece_result::ok) break;
            reply += piece;
            offset += piece.size() / 2;
        }
        return reply;
    }
};

// Bytes that differ from one offset to the next, so that a piece from the wrong place shows.
std::string program_bytes(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 9) + seed * 17) & 0xff);
    return bytes;
}

TEST_F(ProgramFilePieces, TheHeadAndEveryPieceMakeTheReplyTheWholeTextMade) {
    const std::size_t P = PROGRAM_FILE_PIECE_BYTES;
    struct size_case {
        std::size_t size;
        std::size_t max_bytes;  // asked of each piece
    } cases[] = {
        {1, P}, {P - 1, P}, {P, P}, {P + 1, P}, {3 * P + 17, P}, {990'000, P},
        {10'001, 1'000},  // pieces smaller than the listener's room
        {5, 0},           // at least one byte a piece even when none is asked for
        {P + 3, 10 * P},  // never more than a piece
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", pieces of " + std::to_string(c.max_bytes));
        const std::string content = program_bytes(c.size, static_cast<int>(c.size));
        publish("ZuviChat.000018.exe", content);
        const action_outcome whole = answer(download("ZuviChat.000018.exe"), false);
        const std::string old_reply = reply_text(whole.http_status, whole.body);
        ASSERT_TRUE(old_reply == reply_text(200, b16_text(content)));
        EXPECT_FALSE(whole.file_stream);

        const action_outcome out = answer(download("ZuviChat.000018.exe"), true);
        ASSERT_TRUE(out.file_stream);
        EXPECT_EQ(out.http_status, 200);
        EXPECT_EQ(out.body, "");
        EXPECT_EQ(out.status_word, whole.status_word);
        EXPECT_EQ(out.action, whole.action);
        EXPECT_EQ(out.user, whole.user);
        EXPECT_EQ(program_file_body_length(*out.file_stream), 2 * c.size);
        piece_result stopped = piece_result::failed;
        const std::string reply = streamed_reply(*out.file_stream, c.max_bytes, &stopped);
        EXPECT_EQ(stopped, piece_result::ok);
        EXPECT_TRUE(reply == old_reply) << reply.size() << " reply bytes, not " << old_reply.size();
        std::string past_end = "left over";
        EXPECT_EQ(read_program_file_piece(&server.state, *out.file_stream, c.size, P, &past_end), piece_result::ok);
        EXPECT_EQ(past_end, "");
    }
}

// Whatever is not the content of a non-empty file is answered whole, as it always was.
TEST_F(ProgramFilePieces, TheSignatureAnEmptyFileAndEveryRefusalAreAnsweredWhole) {
    publish("ZuviChat.000018.exe", program_bytes(100'000, 1), '\x07');
    publish("ZuviChat.000017.exe", "");
    const std::string cases[] = {
        download("ZuviChat.000018.exe.sig"),
        download("ZuviChat.000017.exe"),
        download("ZuviChat.000017.exe.sig"),
        download("ZuviChat.000019.exe"),
        download("../chat.db"),
        download(""),
        "a=dlfile&fn=ZuviChat.000018.exe&regdata=" + regdata("bob", "wrong", "1002", "chatwith", "alice"),
    };
    for (const std::string& body : cases) {
        const action_outcome whole = answer(body, false);
        const action_outcome out = answer(body, true);
        EXPECT_FALSE(out.file_stream) << body;
        EXPECT_EQ(out.http_status, whole.http_status) << body;
        EXPECT_EQ(out.body, whole.body) << body;
        EXPECT_EQ(out.status_word, whole.status_word) << body;
    }
    EXPECT_EQ(answer(download("ZuviChat.000018.exe.sig"), true).body, b16_text(std::string(64, '\x07')));
    EXPECT_EQ(answer(download("ZuviChat.000017.exe"), true).body, "");
}

TEST_F(ProgramFilePieces, AFilePublishedAgainOrAFailingStoreStopsThePieces) {
    const std::size_t P = PROGRAM_FILE_PIECE_BYTES;
    publish("ZuviChat.000018.exe", program_bytes(3 * P, 1));
    const action_outcome out = answer(download("ZuviChat.000018.exe"), true);
    ASSERT_TRUE(out.file_stream);
    const program_file_stream& stream = *out.file_stream;
    std::string piece;
    ASSERT_EQ(read_program_file_piece(&server.state, stream, 0, P, &piece), piece_result::ok);
    // Another file published meanwhile changes nothing of this one.
    publish("ZuviChat.000019.exe", program_bytes(10, 2));
    ASSERT_EQ(read_program_file_piece(&server.state, stream, P, P, &piece), piece_result::ok);
    EXPECT_TRUE(piece == b16_text(program_bytes(3 * P, 1).substr(P, P)));

    // The same name again, even with the same bytes: the rest of the reply is refused.
    publish("ZuviChat.000018.exe", program_bytes(3 * P, 1));
    piece = "left over";
    EXPECT_EQ(read_program_file_piece(&server.state, stream, 2 * P, P, &piece), piece_result::changed);
    EXPECT_EQ(piece, "");

    // A store that fails mid-download: the table is gone under the server.
    const action_outcome again = answer(download("ZuviChat.000018.exe"), true);
    ASSERT_TRUE(again.file_stream);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path + "/chat.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE program_files RENAME TO program_files_gone", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    EXPECT_EQ(read_program_file_piece(&server.state, *again.file_stream, 0, P, &piece), piece_result::failed);
    EXPECT_EQ(piece, "");
}

}  // namespace
