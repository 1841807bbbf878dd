# qrx export --format dicom: its pieces without a PACS (qrx_tool_dicom_test.cpp), and the exports
# checked by independent readers and a real PACS on loopback (tests/dicom/, pytest: dciodvfy,
# pydicom, Orthanc with its DICOMweb and WSI plugins).
if(QRX_BUILD_TOOLS AND TARGET qrx_tool_dicom_test)
  target_link_libraries(qrx_tool_dicom_test PRIVATE qrx_tool_lib)
endif()
qrx_add_pytest(qrx_dicom ${CMAKE_CURRENT_SOURCE_DIR}/dicom/test_dicom.py)
