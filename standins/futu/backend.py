"""ContextBackend: what a backend of the contexts does for all of its contexts.

A backend answers the calls contexts hand it (``handle``, see futu.context). This base class
keeps every context constructed against it, in order, and does over all of them what every
backend does: it finds the last one of a kind, waits until their pushes are handled or their
reconnects are done, collects what handlers raised on their delivery threads, cuts their
connections (each comes back on its reconnect timer) and stops their threads at teardown.

One reentrant lock, ``_lock``, guards the context list and whatever a subclass keeps; it is
never held while waiting for a context.
"""
import threading


class ContextBackend:

    def __init__(self):
        self._lock = threading.RLock()
        self.contexts = []   # every context constructed against this backend, in order

    def handle(self, ctx, method, arguments):
        """The answer to one call of a context: method is the client method's name
        ("__init__" for the construction), arguments its CallArguments."""
        raise NotImplementedError

    def _register(self, ctx):
        """Keep a context that has just been constructed."""
        with self._lock:
            self.contexts.append(ctx)

    @staticmethod
    def _client_answer(ctx, method, arguments):
        """What the client answers by itself to a call other than a lifecycle call, or None:
        a closed context's answer, or the refusal of a call the client would not send."""
        if ctx.closed:
            return ctx.closed_response(method)
        return getattr(arguments, "refusal", None)

    # -- connections ---------------------------------------------------------------

    def _forget_connection(self, ctx):
        """Forget what the broker kept for a context's connection; called with the lock held
        when the connection drops."""

    def _drop_connections(self, reconnect_after, kinds=None):
        """Drop the open contexts (of the given kinds), their connections forgotten first;
        each comes back after reconnect_after seconds. Returns those dropped."""
        with self._lock:
            contexts = [c for c in self.contexts
                        if not c.closed and (kinds is None or c.kind in kinds)]
            for ctx in contexts:
                self._forget_connection(ctx)
        return [c for c in contexts if c.drop_connection(reconnect_after)]

    def wait_reconnected(self, timeout=10):
        """Wait until every context is connected again (or closed), no reconnect is pending
        and every reconnect hook has returned."""
        for ctx in list(self.contexts):
            ctx.wait_reconnected(timeout)

    # -- inspection ------------------------------------------------------------------

    def context(self, kind):
        """The context of that kind created last."""
        with self._lock:
            for ctx in reversed(self.contexts):
                if ctx.kind == kind:
                    return ctx
        raise LookupError(f"no {kind} context has been created")

    def wait_idle(self, timeout=5):
        """Wait until every context has handled its queued pushes."""
        for ctx in list(self.contexts):
            ctx.wait_idle(timeout)

    def callback_errors(self):
        """Exceptions raised by handlers on delivery threads, over all contexts."""
        return [exc for ctx in list(self.contexts) for exc in ctx.callback_errors]

    def take_callback_errors(self):
        """Return the handler exceptions recorded so far and forget them."""
        errors = []
        for ctx in list(self.contexts):
            errors.extend(ctx.callback_errors)
            ctx.callback_errors.clear()
        return errors

    def shutdown(self):
        """Stop the delivery threads and pending reconnects of every context, recording no
        call: no context reconnects after this."""
        for ctx in list(self.contexts):
            ctx.shutdown_delivery()
