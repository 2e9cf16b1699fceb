from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
# Broker gateway package; the compiled brokerlink module is installed into it from elsewhere.
