"""Raw pushes as the contexts hand them to handlers.

The real client passes a wire response to on_recv_rsp; here a raw push carries
the already parsed result, which the handler bases return unchanged.
"""


class RawPush:
    __slots__ = ("ret_code", "content")

    def __init__(self, ret_code, content):
        self.ret_code = ret_code
        # The parsed data when ret_code is RET_OK, else the error message text.
        self.content = content

    def __repr__(self):
        return f"RawPush(ret_code={self.ret_code!r}, content={type(self.content).__name__})"
