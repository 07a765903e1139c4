// Every image writer takes the one ImageForm: the instruction images, the synapse store
// and the route tables, their headers included together in one file.
#include <gtest/gtest.h>

#include "vexakit/Mapping/Router.hpp"
#include "vexakit/Mapping/zk2_synstore.hpp"
#include "vexakit/SNNCompiler/zk2_progwriter.hpp"

using namespace vexakit;

TEST(ImageForm, OneFormForEveryImage) {
  for (ImageForm form : {ImageForm::Binary, ImageForm::Text}) {
    const bool binary = form == ImageForm::Binary;
    EXPECT_EQ(zk2::npu_image_name("tile", 5, form), binary ? "tile1_npu1.bin" : "tile1_npu1.hex");
    EXPECT_EQ(zk2::line_size(form), binary ? 32u : 65u);
  }
}
