"""Thread-safe keyed stores: gateways put from push threads while strategies read."""
import threading


class Store:
    def __init__(self):
        self._lock = threading.Lock()
        self._data = {}

    def put(self, key, value):
        with self._lock:
            self._data[key] = value

    def get(self, key):
        """The value stored under key, or None when there is none."""
        with self._lock:
            return self._data.get(key)

    def keys(self):
        with self._lock:
            return list(self._data.keys())

    def values(self):
        with self._lock:
            return list(self._data.values())

    def items(self):
        with self._lock:
            return list(self._data.items())

    def __len__(self):
        with self._lock:
            return len(self._data)

    def __repr__(self):
        return f"Store({dict(self.items())!r})"
