// Result-code tables: fixed codes with the English text beside each. The
// texts travel unchanged to the BMC and to the command line, typos included.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace kelo {

// Keeps result codes as compile-time constants with texts beside them, grouped into one struct per
// area so that a short name can carry another value elsewhere. The tables derive from this success
// pair and may redeclare either half, which hides the inherited one; a half left alone still comes
// from here. Callers take code and text by name, while RfErrorCode::statusText goes from number to
// text through STATUS_CODE_DICT. Several numbers occur more than once, even inside one struct, so
// a number alone does not always identify its text.
struct ErrorCode {
    static constexpr int RET_OK = 0;
    static constexpr std::string_view RET_OK_MSG = "success";
};

// Results of the Redfish configuration resources and of everything that
// answers the BMC.
struct RfErrorCode : ErrorCode {
    // Success has two spellings in this struct: this 200 and the inherited RET_OK of 0.
    // ResultPair::ok() accepts both, but statusText has a text only for 200.
    static constexpr int OK = 200;
    static constexpr std::string_view OK_INFO = "OK";
    // ResultPair::ok() accepts just 0 and 200, so a pair carrying 204 counts as not ok and its
    // payload is read as a message. STATUS_CODE_DICT has no row for 204, so the text must be taken
    // from the constant.
    static constexpr int NO_CONTENT_CHANGE = 204;
    static constexpr std::string_view NO_CONTENT_CHANGE_INFO = "No content changes found.";
    static constexpr int ERROR = 400;
    static constexpr std::string_view ERROR_INFO = "Parameter is invalid.";
    static constexpr int UNAUTHORIZED_ERROR = 401;
    static constexpr std::string_view UNAUTHORIZED_ERRINFO = "Unauthorized Access.";
    static constexpr int NOT_EXIST_ERROR = 404;
    static constexpr std::string_view NOT_EXIST_ERRINFO = "The requested URL was not found on the server.";
    static constexpr int IF_MATCH_ERROR = 412;
    static constexpr std::string_view IF_MATCH_ERRINFO = "If Match check failed.";
    static constexpr int CONTENT_TOO_LARGE_ERROR = 413;
    static constexpr std::string_view CONTENT_TOO_LARGE_ERRINFO = "Content Too Large";
    // The codes from 440 to 448 have no registered HTTP meaning, so a receiver learns what they
    // stand for from the text sent along. Of these, statusText knows 440 to 443.
    static constexpr int RUNTIME_ENV_ERROR = 440;
    static constexpr std::string_view RUNTIME_ENV_ERRINFO = "Runtime environment error.";
    static constexpr int LOAD_FILE_FAILED_ERROR = 441;
    static constexpr std::string_view LOAD_FILE_FAILED_ERRINFO = "Failed to load the requested file.";
    static constexpr int CONFIG_NOT_EXIST_ERROR = 442;
    static constexpr std::string_view CONFIG_NOT_EXIST_ERRINFO = "The requested config file does not exist.";
    static constexpr int SCHEMA_VALIDATE_FAILED_ERROR = 443;
    static constexpr std::string_view SCHEMA_VALIDATE_FAILED_ERRINFO = "Schema validation failed.";
    // 444 to 447 tell the stages of a log collection apart: the collect request, the task query,
    // the progress timeout and the download. They have no row in STATUS_CODE_DICT, so code that
    // reports one must pass its text along; statusText would return an empty view.
    static constexpr int Tarn_MANAGER_DUMP_REQUEST_FAILED_ERROR = 444;
    static constexpr std::string_view Tarn_MANAGER_DUMP_REQUEST_FAILED_ERRINFO = "Tarn log collect request failed";
    static constexpr int Tarn_TASKS_REQUEST_FAILED_ERROR = 445;
    static constexpr std::string_view Tarn_TASKS_REQUEST_FAILED_ERRINFO =
        "Tarn log collect task query request failed";
    static constexpr int Tarn_LOG_COLLECT_REQUEST_FAILED_ERROR = 446;
    static constexpr std::string_view Tarn_LOG_COLLECT_REQUEST_FAILED_ERRINFO = "Tarn log collect progress timeout";
    static constexpr int Tarn_DOWNLOAD_REQUEST_FAILED_ERROR = 447;
    static constexpr std::string_view Tarn_DOWNLOAD_REQUEST_FAILED_ERRINFO = "Tarn download request failed";
    // Two paths share 448 and are told apart by their texts only.
    static constexpr int NOT_ENOUGH_SIZE_TO_STORE_Tarn_LOG_ERROR = 448;
    static constexpr std::string_view NOT_ENOUGH_SIZE_TO_STORE_Tarn_LOG_ERRINFO =
        "Tarn log collection failed because the log size exceeded the specified max size.";
    // A lookup by number could give only one of the two 448 texts, because statusText stops at the
    // first match. Neither is in the dictionary, so statusText(448) is empty.
    static constexpr int REDFISH_TO_BMC_GET_FAILED = 448;
    static constexpr std::string_view REDFISH_TO_BMC_GET_FAILED_ERRINFO = "The Kelo fails to request the BMC.";
    static constexpr int INTERNAL_ERROR = 500;
    static constexpr std::string_view INTERNAL_ERRINFO = "Internal server error.";

    // The length is written out and must move with the rows: a row too many does not compile, and
    // a length too large leaves pairs of 0 and an empty text at the end. If a code were entered
    // twice, the first row would win.
    static constexpr std::array<std::pair<int, std::string_view>, 11> STATUS_CODE_DICT{{
        {OK, OK_INFO},
        {ERROR, ERROR_INFO},
        {UNAUTHORIZED_ERROR, UNAUTHORIZED_ERRINFO},
        {NOT_EXIST_ERROR, NOT_EXIST_ERRINFO},
        {IF_MATCH_ERROR, IF_MATCH_ERRINFO},
        {CONTENT_TOO_LARGE_ERROR, CONTENT_TOO_LARGE_ERRINFO},
        {RUNTIME_ENV_ERROR, RUNTIME_ENV_ERRINFO},
        {LOAD_FILE_FAILED_ERROR, LOAD_FILE_FAILED_ERRINFO},
        {CONFIG_NOT_EXIST_ERROR, CONFIG_NOT_EXIST_ERRINFO},
        {SCHEMA_VALIDATE_FAILED_ERROR, SCHEMA_VALIDATE_FAILED_ERRINFO},
        {INTERNAL_ERROR, INTERNAL_ERRINFO},
    }};

    // The text of STATUS_CODE_DICT for a code; empty when the table lacks it.
    static constexpr std::string_view statusText(int code) {
        // For 404 the scan passes 200, 400 and 401 and returns the text of the fourth row.
        for (const auto& [c, text] : STATUS_CODE_DICT)
            if (c == code) return text;
        // An unknown code is not an error here, so a caller that needs a text must test for empty.
        // The views returned from the table point at string literals and stay valid for the whole
        // run.
        return {};
    }
};

// Results of the command-line tool: the code is its exit status.
struct CliErrorCode : ErrorCode {
    // Declared again with the same value so that the tool's success has its own text;
    // ErrorCode::RET_OK_MSG still reads "success". Zero has to stay the success value, because a
    // calling process takes any other exit status as failure.
    static constexpr int RET_OK = 0;
    static constexpr std::string_view RET_OK_MSG = "Config file operation success.";
    // No text stands beside this code, so whoever returns 1 has to supply the message.
    static constexpr int RET_SERVICE_ERROR = 1;
    // POSIX systems hand on only the low 8 bits of an exit status, so the codes of this struct
    // must stay within 0 to 255. The highest is 165; a code of 256 would arrive as 0 and look like
    // success.
    static constexpr int RET_NOT_SUPPORT = 126;
    static constexpr std::string_view RET_NOT_SUPPORT_MSG = "The operation or argument is not supported.";
    static constexpr int RET_INTERNAL_ERROR = 127;
    static constexpr std::string_view RET_INTERNAL_MSG = "Internal error.";
    // Stands for a path that is missing, not for one that already exists.
    static constexpr int RET_EXIST_ERROR = 128;
    static constexpr std::string_view RET_EXIST_MSG = "The path does not exist.";
    static constexpr int RET_BLACK_LIST_ERROR = 129;
    static constexpr std::string_view RET_BLACK_LIST_MSG = "The argument cannot be accessed.";
    static constexpr int RET_FILE_PARSER_ERROR = 130;
    static constexpr std::string_view RET_FILE_PARSER_MSG = "Bad data. The file cannot be parsed or read.";
    static constexpr int RET_OPERATION_ERROR = 131;
    static constexpr std::string_view RET_OPERATION_MSG =
        "An error occurs when the config file is modified or data is added.";
    static constexpr int RET_WRITE_FILE_ERROR = 132;
    static constexpr std::string_view RET_WRITE_FILE_MSG = "An error occurs when the file is being written.";
    // Stands for a parameter that was left out; a value that is present but not valid has its own
    // code, 164.
    static constexpr int RET_PARAM_ERROR = 133;
    static constexpr std::string_view RET_PARAM_MSG = "Required parameter for the current operation.";
    static constexpr int RET_ENCODE_FILE_ERROR = 134;
    static constexpr std::string_view RET_ENCODE_FILE_MSG = "The file is encoded.";
    static constexpr int RET_INVALID_CHARACTER_ERROR = 137;
    static constexpr std::string_view RET_INVALID_CHARACTER_MSG = "The string contains invalid characters.";
    // The limit of 3 is spelled out in the text and tied to no constant here, so a change of the
    // limit must change the text too.
    static constexpr int RET_LONG_PARAMETERS_ERROR = 138;
    static constexpr std::string_view RET_LONG_PARAMETERS_MSG = "The number of parameters exceeds the upper limit (3).";
    static constexpr int RET_PARAMETERS_MATCH_ERROR = 139;
    static constexpr std::string_view RET_PARAMETERS_MATCH_MSG = "The --value count is different from the --arg count.";
    static constexpr int RET_PARAMETERS_REQUIRED_ERROR = 140;
    static constexpr std::string_view RET_PARAMETERS_REQUIRED_MSG = "Required parameters for --arg.";
    static constexpr int RET_TRACE_WRITE_CACHE_ERROR = 142;
    static constexpr std::string_view RET_TRACE_WRITE_CACHE_MSG = "The trace service fails to write data to the cache.";
    static constexpr int RET_TRACE_OPEN_CONFIG_ERROR = 143;
    static constexpr std::string_view RET_TRACE_OPEN_CONFIG_MSG =
        "Failed to open the LogEnableAction.ini configuration file.";
    // Only logged, when the debug entry cannot be removed from the cache.
    static constexpr std::string_view RET_DEBUG_DELETE_CACHE_MSG = "The debug service fails to delete the cache.";
    static constexpr int RET_TRACE_READ_CONFIG_ERROR = 146;
    static constexpr std::string_view RET_TRACE_READ_CONFIG_MSG =
        "Failed to read the LogEnableAction.ini configuration file.";
    // The %s here and in the texts of 150 and 153 is a placeholder that format() has to fill with
    // one argument. With "level" the result is "The value of level is not in white list."
    static constexpr int RET_TRACE_PARAMS_NOT_IN_WHITELIST_ERROR = 149;
    static constexpr std::string_view RET_TRACE_PARAMS_NOT_IN_WHITELIST_MSG = "The value of %s is not in white list.";
    static constexpr int RET_TRACE_PARAMS_OUT_OF_SCOPE_ERROR = 150;
    static constexpr std::string_view RET_TRACE_PARAMS_OUT_OF_SCOPE_MSG = "The value of %s is out of scope.";
    static constexpr int RET_TRACE_OK = 0;
    static constexpr std::string_view RET_TRACE_OK_MSG = "log operation success.";
    static constexpr int RET_TRACE_BOOL_PARAMS_ERROR = 153;
    static constexpr std::string_view RET_TRACE_BOOL_PARAMS_MSG = "Invalid bool value:%s.";
    // The text speaks of an unavailable service, yet the exit status is 0, so a script sees
    // success and only the printed text tells the difference.
    static constexpr int RET_DEBUG_UN_ENABLE = 0;
    static constexpr std::string_view RET_DEBUG_UN_ENABLE_MSG =
        "The debug service is unavailable and will be disabled soon.";
    static constexpr int RET_DEBUG_MODULE_NULL = 155;
    static constexpr std::string_view RET_DEBUG_MODULE_NULL_MSG = "The value of --module is incorrect.";
    // Printed when the tool starts a log collection.
    static constexpr std::string_view RET_LOG_START_MSG = "Service start!";
    static constexpr int RET_LOGCOLLECT_OK = 0;
    static constexpr std::string_view RET_LOGCOLLECT_OK_MSG = "log collect operation success.";
    static constexpr int RET_LOGCOLLECT_NOT_FOUND_PKG_ERR = 158;
    static constexpr std::string_view RET_LOGCOLLECT_NOT_FOUND_PKG_ERR_MSG = "Failed to find log dump package.";
    static constexpr int RET_LOGCOLLECT_REQUEST_FAILED_ERR = 159;
    static constexpr std::string_view RET_LOGCOLLECT_REQUEST_FAILED_ERR_MSG =
        "Request for logDump collection has exception.";
    static constexpr int RET_LOGCOLLECT_FILELOCK_ERR = 160;
    static constexpr std::string_view RET_LOGCOLLECT_FILELOCK_ERR_MSG = "log collect is already running, please wait.";
    // The four input texts below all go with 163.
    static constexpr int RET_LOGCOLLECT_INPUT_PARAMETER_IS_INVALID_ERR = 163;
    static constexpr std::string_view RET_LOGCOLLECT_INPUT_PAHT_NOT_EXIST_ERR_MSG = "the path of input is not exist.";
    static constexpr std::string_view RET_LOGCOLLECT_INPUT_PAHT_IS_SYMBOLIC_LINK_ERR_MSG =
        "the path of input is a SymbolicLink, not a dictionary.";
    static constexpr std::string_view RET_LOGCOLLECT_INPUT_PAHT_IS_NOT_DICTIONARY_ERR_MSG =
        "the path of input is not a valid dictionary path.";
    static constexpr std::string_view RET_LOGCOLLECT_INPUT_SIZE_INVALID_ERR_MSG =
        "the size of input is invalid or the remaining disk space fails to be obtained.";
    static constexpr int RET_PARAM_INVALID_ERROR = 164;
    static constexpr std::string_view RET_PARAM_INVALID_ERR_MSG = "Invalid parameter value.";
    static constexpr int RET_PARAM_DEL_ERROR = 165;
    static constexpr std::string_view RET_PARAM_DEL_ERR_MSG =
        "Failed to delete the parameter, this parameter cannot be deleted.";
};

// Per-area tables.
struct BussinessErrorCode {
    // Success is 0, while a missing resource uses 404. The texts for a failed FC query, a failed
    // library call and an empty SN have no code of their own here, so the caller chooses the
    // number.
    struct FCSffErrorCode : ErrorCode {
        static constexpr int RET_OK = 0;
        static constexpr std::string_view RET_OK_MSG = "Get FC Sff information successfully!";
        static constexpr std::string_view RET_GET_FC_INFO_MSG = "Fail to get FC info.";
        // The library's result code is appended.
        static constexpr std::string_view RET_GET_SFF_INFO_MSG = "libOpticModGetSn failed, result: ";
        static constexpr std::string_view RET_EMPTY_SN_MSG = "SN is empty.";
        static constexpr int RET_RESOUCE_NOT_EXIST = 404;
        static constexpr std::string_view RET_RESOUCE_NOT_EXIST_MSG = "The resource does not exist.";
    };
    // Success is 200 here and hides the base's 0; ResultPair::ok() takes either. The three
    // failures share 400, so a receiver can tell them apart only by their texts.
    struct ProcessErrorCode : ErrorCode {
        static constexpr int RET_OK = 200;
        static constexpr std::string_view RET_OK_MSG = "OK.";
        static constexpr int RET_PARA_TYPE_ERROR = 400;
        static constexpr std::string_view RET_PARA_TYPE_ERROR_MSG = "invalid parameter type %s.";
        static constexpr int RET_REQUEST_ERROR = 400;
        static constexpr std::string_view RET_REQUEST_ERROR_MSG = "request failed.";
        static constexpr int RET_PATH_ERROR = 400;
        // %r inserts the printed form, which puts quotes round a string: the path /tmp/x gives
        // "invalid path ['/tmp/x']."
        static constexpr std::string_view RET_PATH_ERROR_MSG = "invalid path [%r].";
    };
    // Success is the inherited 0 with the text "success". Absent data (1700) and a failure of the
    // cache itself (1701) are separate codes, so a caller can treat a missing entry differently
    // from a broken cache.
    struct DataCacheErrorCode : ErrorCode {
        static constexpr int RET_NO_DATA = 1700;
        static constexpr int RET_INTERNAL_ERROR = 1701;
        static constexpr std::string_view RET_INTERNAL_ERROR_MSG = "cache has internal error";
    };
    struct DrivesErrorCode : ErrorCode {
        static constexpr int RET_OK = 0;
        static constexpr int RET_ERR = 1;
    };
    // Only the success number is replaced, so RET_OK_MSG in this struct still yields the base text
    // "success".
    struct LogCollectErrorCode : ErrorCode {
        static constexpr int RET_OK = 200;
        static constexpr std::string_view Log_PATH_IS_EMPTY_MSG = "Files in Kelo Log Path are empty.";
        static constexpr int RET_INSUFFICIENT_STORAGE_ERROR = 507;
        static constexpr std::string_view RET_INSUFFICIENT_STORAGE_ERROR_MSG =
            "The remaining drive space is insufficient for log collection.";
        // Maps a code to advice on how to resolve it. The key repeats
        // RET_INSUFFICIENT_STORAGE_ERROR as a bare 507, so the two must change together, and the
        // length 1 must grow with a new row.
        static constexpr std::array<std::pair<int, std::string_view>, 1> TASK_RESOLUTION_DICT{{
            {507, "Check the disk where Kelo is located, release space, and try again."},
        }};
    };
};

}  // namespace kelo
