# Analytics families of the codec interface, over the analytics and codec stand-ins (fake and
# real back ends); the real-back-end test decodes pictures with libjpeg (through the engines).
if(TARGET codecif AND TARGET tq7vuza)
  qc_test_glob("test_vuza_*.cpp" codecif tq7scene tq7codec_engines)
endif()
