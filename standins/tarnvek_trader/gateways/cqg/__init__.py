from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
# Fee-model package; the compiled tariffcard module is installed into it from elsewhere.
